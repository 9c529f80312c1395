#include "metrics/label_value.h"

#include <gtest/gtest.h>

#include <string>

namespace voltkeeper::metrics {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(LabelValue, ReplacesInvalidBytesAndCutsAtACharacterBoundary) {
  struct Case {
    const char* label;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"ascii with quotes and backslash", "Smart-UPS \"1500\" \\", "Smart-UPS \"1500\" \\"},
      {"valid multi-byte", "Ger\xC3\xA4t \xE2\x82\xAC \xF0\x9F\x94\x8B",
       "Ger\xC3\xA4t \xE2\x82\xAC \xF0\x9F\x94\x8B"},
      {"latin-1 byte", "Ger\xE4t", "Ger" + kFffd + "t"},
      {"two latin-1 bytes in a row", "\xE9\xE8", kFffd + kFffd},
      {"truncated sequence at the end", "ab\xE2\x82", "ab" + kFffd + kFffd},
      {"overlong slash", "\xC0\xAF", kFffd + kFffd},
      {"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"lone continuation", "\x80x", kFffd + "x"},
      {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"256 ascii kept whole", std::string(256, 'a'), std::string(256, 'a')},
      {"257 ascii cut to 256", std::string(257, 'a'), std::string(256, 'a')},
      {"a two-byte character across the bound is left out", std::string(255, 'a') + "\xC3\xA4",
       std::string(255, 'a')},
      {"a replacement across the bound is left out", std::string(254, 'a') + "\xFF",
       std::string(254, 'a')},
      {"a replacement that just fits", std::string(253, 'a') + "\xFF" + "b",
       std::string(253, 'a') + kFffd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string out = sanitizeLabelValue(c.input);
    EXPECT_EQ(out, c.expected);
    EXPECT_LE(out.size(), kMaxLabelValueBytes);
  }
}

}  // namespace
}  // namespace voltkeeper::metrics
