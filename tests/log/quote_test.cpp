/*
 * Checks how text is escaped for the log and as a quoted literal, together with the UTF-8 helpers
 * for printability and counting. One table gives each input with both expected renderings, and a
 * single test runs each row through both functions. The other tests cover appending to existing
 * text, the printable ranges and the counting of malformed bytes. Expected values are mostly raw
 * strings, so their backslashes are the literal characters of the output.
 */
#include "log/quote.h"

#include <gtest/gtest.h>

#include <string>

#include "log/layout.h"
#include "log/utf8.h"

namespace voltkeeper {
namespace {

using logdetail::appendValue;

// Each input with its rendering as a log value and as a quoted literal. The two differ only in
// that a log value may be bare and writes U+007F as \u007f, where the literal writes \x7f.
struct QuoteCase {
  const char* label;
  std::string input;
  std::string logValue;
  std::string quoted;
};

const QuoteCase kQuoteCases[] = {
    {"empty", "", "", R"("")"},
    {"bare characters", "abcXYZ019-._/@^+", "abcXYZ019-._/@^+", R"("abcXYZ019-._/@^+")"},
    {"space", "a b", R"("a b")", R"("a b")"},
    {"colon and equals", "k=v:w", R"("k=v:w")", R"("k=v:w")"},
    {"other ASCII punctuation", "a,b;c!", R"("a,b;c!")", R"("a,b;c!")"},
    {"quote and backslash", R"(say "hi" \o/)", R"("say \"hi\" \\o/")", R"("say \"hi\" \\o/")"},
    {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")", R"("\a\b\f\n\r\t\v")"},
    {"other controls", std::string("\x00\x01\x1b\x1f", 4), R"("\x00\x01\x1b\x1f")",
     R"("\x00\x01\x1b\x1f")"},
    {"delete", "\x7f", R"("\u007f")", R"("\x7f")"},
    {"no-break space", "\u00a0", R"("\u00a0")", R"("\u00a0")"},
    {"soft hyphen (format)", "\u00ad", R"("\u00ad")", R"("\u00ad")"},
    {"line separator", "\u2028", R"("\u2028")", R"("\u2028")"},
    {"ideographic space", "\u3000", R"("\u3000")", R"("\u3000")"},
    {"private use", "\ue000", R"("\ue000")", R"("\ue000")"},
    {"unassigned", "\u0378", R"("\u0378")", R"("\u0378")"},
    {"letters with accents", "Gr\u00fc\u00dfe", "\"Gr\u00fc\u00dfe\"", "\"Gr\u00fc\u00dfe\""},
    {"combining mark", "e\u0301", "\"e\u0301\"", "\"e\u0301\""},
    {"replacement character itself", "\ufffd", "\"\ufffd\"", "\"\ufffd\""},
    {"astral symbol", "\U0001F50B", "\"\U0001F50B\"", "\"\U0001F50B\""},
    {"astral format character", "\U000E0001", R"("\U000e0001")", R"("\U000e0001")"},
    {"last code point", "\U0010FFFF", R"("\U0010ffff")", R"("\U0010ffff")"},
    {"invalid lead byte", "a\xffz", R"("a\xffz")", R"("a\xffz")"},
    {"lone continuation", "\x80", R"("\x80")", R"("\x80")"},
    {"truncated sequence", "\xe2\x82", R"("\xe2\x82")", R"("\xe2\x82")"},
    {"truncated then ASCII", "\xe2\x82x", R"("\xe2\x82x")", R"("\xe2\x82x")"},
    {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")", R"("\xc0\xaf")"},
    {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")", R"("\xed\xa0\x80")"},
    {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")", R"("\xf4\x90\x80\x80")"},
    {"five-byte form", "\xf8\x88\x80\x80\x80", R"("\xf8\x88\x80\x80\x80")",
     R"("\xf8\x88\x80\x80\x80")"},
};

TEST(Quote, RendersLogValuesAndQuotedLiterals) {
  for (const QuoteCase& c : kQuoteCases) {
    SCOPED_TRACE(c.label);
    std::string value;
    appendValue(value, c.input);
    EXPECT_EQ(value, c.logValue);
    EXPECT_EQ(quote(c.input), c.quoted);
  }
}

TEST(Quote, AppendQuotedKeepsWhatWasThere) {
  std::string out = "exec: ";
  appendQuoted(out, "up sc");
  EXPECT_EQ(out, R"(exec: "up sc")");
}

// U+0020 is the only space that counts as printable: U+00A0 and U+3000 do not. Combining marks do,
// while format characters, private use, unassigned code points, surrogates and values above
// U+10FFFF do not.
TEST(Utf8, IsPrintFollowsTheGeneralCategories) {
  const struct {
    char32_t codePoint;
    bool printable;
  } cases[] = {
      {U' ', true},    {U'~', true},    {0x1F, false},    {0x7F, false},     {0x80, false},
      {0x9F, false},   {0xA0, false},   {0xA1, true},     {0xAD, false},     {0x301, true},
      {0x378, false},  {0x5D0, true},   {0x200B, false},  {0x2028, false},   {0x3000, false},
      {0x4E00, true},  {0xD800, false}, {0xE000, false},  {0xFFFD, true},    {0xFFFF, false},
      {0x10000, true}, {0x1F50B, true}, {0xE0001, false}, {0x10FFFF, false}, {0x110000, false},
  };
  for (const auto& c : cases) {
    // The unary plus promotes char32_t to an integer, which the stream can print in hexadecimal.
    // C++20 deletes the stream operator for char32_t itself.
    EXPECT_EQ(logdetail::isPrint(c.codePoint), c.printable) << std::hex << "U+" << +c.codePoint;
  }
}

// The bytes e2 82 alone are a cut-off sequence and count as two, but with ac after them they form
// one code point, so "a" plus all three bytes counts 2.
TEST(Utf8, CountsCodePointsAndInvalidBytesAsOne) {
  const struct {
    std::string text;
    std::size_t count;
  } cases[] = {
      {"", 0},         {"abc", 3},      {"\u00fc\u00df", 2},  {"\U0001F50B!", 2},
      {"\xff\xfe", 2}, {"\xe2\x82", 2}, {"a\xe2\x82\xac", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(logdetail::codePointCount(c.text), c.count) << c.text;
}

}  // namespace
}  // namespace voltkeeper
