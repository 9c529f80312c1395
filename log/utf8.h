#pragma once
// UTF-8 decoding and the printable test shared by the logger's value escaping and quote().

#include <cstddef>
#include <string>
#include <string_view>

namespace voltkeeper::logdetail {

// One decoded character: its code point and how many bytes it took. A byte that does not
// begin a valid UTF-8 sequence (overlong forms, surrogates and values above U+10FFFF included)
// decodes as kInvalid with length 1, so every byte of a malformed run is reported on its own.
struct Decoded {
  char32_t codePoint;
  std::size_t length;
};
inline constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the character that starts at text[pos]; pos must be below text.size().
Decoded decodeUtf8(std::string_view text, std::size_t pos);

// The number of characters in text, an invalid byte counting as one.
std::size_t codePointCount(std::string_view text);

// Whether the code point is printable: general category L, M, N, P or S, or the ASCII space.
bool isPrint(char32_t codePoint);

// Appends text escaped for a double-quoted literal (without the quotes): \" and \\, printable
// characters unchanged, \a \b \f \n \r \t \v, \xHH for invalid bytes and other characters below
// U+0020, \uHHHH below U+10000, \UHHHHHHHH above. With delAsHex, U+007F is written \x7f
// rather than \u007f.
void appendEscaped(std::string& out, std::string_view text, bool delAsHex);

struct PrintableRange {
  char32_t first;
  char32_t last;
};
extern const PrintableRange kPrintableRanges[];
extern const std::size_t kPrintableRangeCount;

}  // namespace voltkeeper::logdetail
