#pragma once
// The fuzz targets' own assertions. A broken property prints what broke, with the offending
// values, and aborts: libFuzzer and the replay main both report that as a crash of the input.
//
//   FUZZ_CHECK(decoded == family, "delimited form decodes to " + describe(decoded));

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace voltkeeper::fuzz {

[[noreturn]] inline void failCheck(const char* condition, const char* file, int line,
                                   const std::string& detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n%s\n", file, line, condition, detail.c_str());
  std::abort();
}

// The bytes in double quotes, with C escapes for everything outside printable ASCII, so a
// failing check shows exactly what it was given.
inline std::string printable(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c > 0x7e) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace voltkeeper::fuzz

// The detail expression is evaluated only when the check fails.
#define FUZZ_CHECK(condition, detail)                                               \
  do {                                                                              \
    if (!(condition)) ::voltkeeper::fuzz::failCheck(#condition, __FILE__, __LINE__, \
                                                    (detail));                      \
  } while (false)
