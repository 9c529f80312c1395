#include "flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace voltkeeper {
namespace {

const std::string kUsage =
    "Usage of voltkeeper:\n"
    "  -port int\n"
    "    \tport number (default 8100)\n"
    "  -ups string\n"
    "    \tups name managed by nut (default \"none\")\n"
    "  -upsc string\n"
    "    \tupsc path (default \"/bin/upsc\")\n";

std::expected<Settings, CommandLineExit> parse(std::vector<std::string_view> args) {
  args.insert(args.begin(), "voltkeeper");
  return parseCommandLine(args);
}

TEST(UsageText, ListsTheOptionsInNameOrder) {
  EXPECT_EQ(usageText("voltkeeper"), kUsage);
  EXPECT_TRUE(
      usageText("/opt/vk/bin/voltkeeper").starts_with("Usage of /opt/vk/bin/voltkeeper:\n"));
}

TEST(ParseCommandLine, ReadsTheOptions) {
  const struct {
    const char* label;
    std::vector<std::string_view> args;
    Settings expected;
  } cases[] = {
      {"no arguments", {}, {"none", 8100, "/bin/upsc"}},
      {"one dash and =", {"-port=9100"}, {"none", 9100, "/bin/upsc"}},
      {"one dash, next argument", {"-port", "9100"}, {"none", 9100, "/bin/upsc"}},
      {"two dashes and =", {"--port=9100"}, {"none", 9100, "/bin/upsc"}},
      {"two dashes, next argument", {"--port", "9100"}, {"none", 9100, "/bin/upsc"}},
      {"hexadecimal", {"-port", "0x1FA4"}, {"none", 8100, "/bin/upsc"}},
      {"hexadecimal with upper X", {"-port", "0X1fa4"}, {"none", 8100, "/bin/upsc"}},
      {"octal", {"-port", "010"}, {"none", 8, "/bin/upsc"}},
      {"zero", {"-port", "0"}, {"none", 0, "/bin/upsc"}},
      {"negative value as next argument", {"-port", "-1"}, {"none", -1, "/bin/upsc"}},
      {"plus sign", {"-port=+9100"}, {"none", 9100, "/bin/upsc"}},
      {"negative hexadecimal", {"-port=-0x10"}, {"none", -16, "/bin/upsc"}},
      {"largest", {"-port=9223372036854775807"}, {"none", INT64_MAX, "/bin/upsc"}},
      {"smallest", {"-port=-9223372036854775808"}, {"none", INT64_MIN, "/bin/upsc"}},
      {"smallest in hexadecimal", {"-port=-0x8000000000000000"}, {"none", INT64_MIN, "/bin/upsc"}},
      {"all three",
       {"-upsc", "/usr/bin/upsc", "--ups=myups", "-port", "9"},
       {"myups", 9, "/usr/bin/upsc"}},
      {"value that looks like an option", {"-ups", "-port"}, {"-port", 8100, "/bin/upsc"}},
      {"value that is --", {"-ups", "--"}, {"--", 8100, "/bin/upsc"}},
      {"empty value after =", {"-ups="}, {"", 8100, "/bin/upsc"}},
      {"empty next argument", {"-ups", ""}, {"", 8100, "/bin/upsc"}},
      {"value holding =", {"-ups=a=b"}, {"a=b", 8100, "/bin/upsc"}},
      {"last value wins", {"-ups", "a", "-ups", "b"}, {"b", 8100, "/bin/upsc"}},
      {"first non-option ends parsing", {"myups", "-port", "9100"}, {"none", 8100, "/bin/upsc"}},
      {"later arguments ignored", {"-port", "1", "extra", "-x"}, {"none", 1, "/bin/upsc"}},
      {"lone dash ends parsing", {"-", "-port", "9100"}, {"none", 8100, "/bin/upsc"}},
      {"-- ends parsing", {"-port=2", "--", "-port", "9100"}, {"none", 2, "/bin/upsc"}},
      {"empty argument ends parsing", {"", "-port", "9100"}, {"none", 8100, "/bin/upsc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto parsed = parse(c.args);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().stderrText;
    EXPECT_EQ(parsed->upsArg, c.expected.upsArg);
    EXPECT_EQ(parsed->portArg, c.expected.portArg);
    EXPECT_EQ(parsed->upscArg, c.expected.upscArg);
  }
}

TEST(ParseCommandLine, AnswersHelpAndErrorsWithTheUsageText) {
  const struct {
    const char* label;
    std::vector<std::string_view> args;
    std::string message;  // the line before the usage text; empty for a help request
  } cases[] = {
      {"-h", {"-h"}, ""},
      {"-help", {"-help"}, ""},
      {"--h", {"--h"}, ""},
      {"--help", {"--help"}, ""},
      {"help after an option", {"-port", "1", "-help"}, ""},
      {"help with a value", {"-h=1"}, ""},
      {"letter in the port",
       {"-port", "81O0"},
       "invalid value \"81O0\" for flag -port: invalid syntax"},
      {"empty port", {"-port="}, "invalid value \"\" for flag -port: invalid syntax"},
      {"lone sign", {"-port", "-"}, "invalid value \"-\" for flag -port: invalid syntax"},
      {"bare hexadecimal prefix",
       {"-port=0x"},
       "invalid value \"0x\" for flag -port: invalid syntax"},
      {"digit 8 in octal", {"-port=08"}, "invalid value \"08\" for flag -port: invalid syntax"},
      {"binary prefix is not a base",
       {"-port=0b1"},
       "invalid value \"0b1\" for flag -port: invalid syntax"},
      {"digit separator",
       {"-port=1_000"},
       "invalid value \"1_000\" for flag -port: invalid syntax"},
      {"leading space", {"-port", " 1"}, "invalid value \" 1\" for flag -port: invalid syntax"},
      {"two signs", {"-port", "+-1"}, "invalid value \"+-1\" for flag -port: invalid syntax"},
      {"decimal point",
       {"-port", "8100.0"},
       "invalid value \"8100.0\" for flag -port: invalid syntax"},
      {"second =", {"-port=9100=1"}, "invalid value \"9100=1\" for flag -port: invalid syntax"},
      {"value quoted with escapes",
       {"-port", "\x01\"\\"},
       "invalid value \"\\x01\\\"\\\\\" for flag -port: invalid syntax"},
      {"just above the largest",
       {"-port=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {"just below the smallest",
       {"-port=-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -port: value out of range"},
      {"hexadecimal above the largest",
       {"--port", "0x8000000000000000"},
       "invalid value \"0x8000000000000000\" for flag -port: value out of range"},
      {"many digits",
       {"-port=123456789012345678901234567890"},
       "invalid value \"123456789012345678901234567890\" for flag -port: value out of range"},
      {"undefined option", {"-x"}, "flag provided but not defined: -x"},
      {"undefined option with value", {"-x=1"}, "flag provided but not defined: -x"},
      {"undefined after two dashes", {"--verbose"}, "flag provided but not defined: -verbose"},
      {"name is case-sensitive", {"-Port=1"}, "flag provided but not defined: -Port"},
      {"error after a good option", {"-port", "1", "-x"}, "flag provided but not defined: -x"},
      {"missing port value", {"-port"}, "flag needs an argument: -port"},
      {"missing ups value", {"-ups", "a", "--ups"}, "flag needs an argument: -ups"},
      {"three dashes", {"---port=1"}, "bad flag syntax: ---port=1"},
      {"dash and =", {"-=1"}, "bad flag syntax: -=1"},
      {"two dashes and =", {"--=1"}, "bad flag syntax: --=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto parsed = parse(c.args);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().stderrText, c.message.empty() ? kUsage : c.message + "\n" + kUsage);
    EXPECT_EQ(parsed.error().status, 2);
  }
}

TEST(ParseCommandLine, TakesTheProgramNameAsInvoked) {
  const char* argv[] = {"./build/voltkeeper", "-nope", nullptr};
  const auto parsed = parseCommandLine(2, argv);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().stderrText,
            "flag provided but not defined: -nope\nUsage of ./build/voltkeeper:\n" +
                kUsage.substr(kUsage.find('\n') + 1));

  // A process started with an empty argument vector still gets the defaults.
  const auto empty = parseCommandLine(0, argv);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->portArg, 8100);
}

}  // namespace
}  // namespace voltkeeper
