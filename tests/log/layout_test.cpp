/*
 * Compares the log layouts' output byte for byte with literal text. A fixed Record is built from a
 * level, a message and an elapsed time, rendered into an empty string by one of two small
 * wrappers, and checked against a table of expected lines. The plain layout is checked as
 * key=value pairs, the coloured one as a tag, a stamp, a padded message and a source field. The
 * timestamp and source-field helpers are also tested on their own. Nothing here reads a clock or a
 * time zone, so results are the same on each machine.
 */
#include "log/layout.h"

#include <gtest/gtest.h>

#include <string>

namespace voltkeeper::logdetail {
namespace {

// std::tm counts years from 1900 and months from 0, so (2019, 6, 1) is stored as 119, 5, 1. The
// weekday, day of the year and daylight-saving flag stay zero, because nothing normalises the
// value.
std::tm brokenDown(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

// The local time and the 7200-second offset go together: each record made here carries
// 2019-06-01T09:30:00+02:00, the text that the expected plain lines repeat. The elapsed time
// matters only to tests of the coloured stamp.
Record record(Level level, std::string_view message, int64_t elapsed = 0) {
  return Record{
      .level = level,
      .message = message,
      .source = "main.cpp:42",
      .localTime = brokenDown(2019, 6, 1, 9, 30, 0),
      .utcOffsetSeconds = 7200,
      .elapsedSeconds = elapsed,
  };
}

std::string plain(const Record& r) {
  std::string out;
  appendPlain(out, r);
  return out;
}

std::string coloured(const Record& r) {
  std::string out;
  appendColoured(out, r);
  return out;
}

// The offset is in seconds, positive east of UTC, and only labels the time: the clock fields are
// printed unchanged. For example, 20700 is 5 * 3600 + 45 * 60 and gives +05:45, and -12600 gives
// -03:30, with the sign standing for hours and minutes together. Zero must give Z, not +00:00.
TEST(Timestamp, WritesTheOffsetOrZ) {
  const struct {
    long offset;
    const char* expected;
  } cases[] = {
      {0, "2019-06-01T09:30:00Z"},           {7200, "2019-06-01T09:30:00+02:00"},
      {-18000, "2019-06-01T09:30:00-05:00"}, {19800, "2019-06-01T09:30:00+05:30"},
      {-12600, "2019-06-01T09:30:00-03:30"}, {20700, "2019-06-01T09:30:00+05:45"},
      {50400, "2019-06-01T09:30:00+14:00"},  {-34200, "2019-06-01T09:30:00-09:30"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendTimestamp(out, brokenDown(2019, 6, 1, 9, 30, 0), c.offset);
    EXPECT_EQ(out, c.expected) << c.offset;
  }
}

TEST(Timestamp, PadsEveryField) {
  std::string out;
  // Year 987 is stored as -913, so the year needs both the 1900 added back and a leading zero.
  appendTimestamp(out, brokenDown(987, 1, 2, 3, 4, 5), 3600);
  EXPECT_EQ(out, "0987-01-02T03:04:05+01:00");
}

// A value of bare characters such as boom stays unquoted, while a space, quote, backslash or line
// feed forces quotes. An empty message drops the whole msg pair instead of writing msg="".
TEST(PlainLayout, WritesKeyValuePairsInOrder) {
  const struct {
    const char* label;
    Record record;
    std::string expected;
  } cases[] = {
      {"start-up line", record(Level::info, "Starting Voltkeeper on ups none"),
       R"(time="2019-06-01T09:30:00+02:00" level=info msg="Starting Voltkeeper on ups none" )"
       R"(source="main.cpp:42")"
       "\n"},
      {"bare message", record(Level::fatal, "boom"),
       "time=\"2019-06-01T09:30:00+02:00\" level=fatal msg=boom source=\"main.cpp:42\"\n"},
      {"empty message has no msg pair", record(Level::fatal, ""),
       "time=\"2019-06-01T09:30:00+02:00\" level=fatal source=\"main.cpp:42\"\n"},
      {"trailing space kept", record(Level::info, "Starting Voltkeeper on ups "),
       "time=\"2019-06-01T09:30:00+02:00\" level=info msg=\"Starting Voltkeeper on ups \" "
       "source=\"main.cpp:42\"\n"},
      {"escapes in the message", record(Level::info, "ups a\"b\\c\nd"),
       R"(time="2019-06-01T09:30:00+02:00" level=info msg="ups a\"b\\c\nd" source="main.cpp:42")"
       "\n"},
      {"non-ASCII letters unchanged", record(Level::info, "ups \u00e9t\u00e9"),
       "time=\"2019-06-01T09:30:00+02:00\" level=info msg=\"ups \u00e9t\u00e9\" "
       "source=\"main.cpp:42\"\n"},
      {"warning word", record(Level::warning, "w"),
       "time=\"2019-06-01T09:30:00+02:00\" level=warning msg=w source=\"main.cpp:42\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain(c.record), c.expected) << c.label;
}

// The fill is 44 minus the message's code points, never below zero, and two more spaces always
// separate the message from the source field. The empty message therefore gives 44 + 2 = 46
// spaces. Of two trailing line feeds one is removed, so the text left counts 5 and gets 39 spaces
// of fill.
TEST(ColouredLayout, FillsTheMessageToFortyFourCharacters) {
  const std::string field = "\x1b[36msource\x1b[0m=\"main.cpp:42\"\n";
  const struct {
    const char* label;
    std::string message;
    std::string expected;
  } cases[] = {
      {"31 characters, 13 spaces of fill", "Starting Voltkeeper on ups none",
       "\x1b[36mINFO\x1b[0m[0000] Starting Voltkeeper on ups none" + std::string(13, ' ') + "  " +
           field},
      {"exactly 44 characters, no fill", std::string(44, 'x'),
       "\x1b[36mINFO\x1b[0m[0000] " + std::string(44, 'x') + "  " + field},
      {"longer message written whole", std::string(50, 'y'),
       "\x1b[36mINFO\x1b[0m[0000] " + std::string(50, 'y') + "  " + field},
      {"empty message, 44 spaces", "", "\x1b[36mINFO\x1b[0m[0000] " + std::string(46, ' ') + field},
      {"fill counts code points", "ups \u00dcn\u00efc\u00f6d\u00e9",  // 11 characters
       "\x1b[36mINFO\x1b[0m[0000] ups \u00dcn\u00efc\u00f6d\u00e9" + std::string(33, ' ') + "  " +
           field},
      {"an invalid byte counts as one", "a\xff",
       "\x1b[36mINFO\x1b[0m[0000] a\xff" + std::string(42, ' ') + "  " + field},
      {"raw quote, backslash and inner line feed", "a\"b\\c\nd",
       "\x1b[36mINFO\x1b[0m[0000] a\"b\\c\nd" + std::string(37, ' ') + "  " + field},
      {"one trailing line feed removed", "done\n\n",
       "\x1b[36mINFO\x1b[0m[0000] done\n" + std::string(39, ' ') + "  " + field},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(coloured(record(Level::info, c.message)), c.expected) << c.label;
  }
}

TEST(ColouredLayout, ShowsElapsedSecondsWithAtLeastFourDigits) {
  const struct {
    int64_t elapsed;
    const char* stamp;
  } cases[] = {{0, "[0000]"},
               {7, "[0007]"},
               {9999, "[9999]"},
               {86400, "[86400]"},
               {4000000000, "[4000000000]"}};
  for (const auto& c : cases) {
    const std::string line = coloured(record(Level::info, "m", c.elapsed));
    // The stamp starts at byte 13: five bytes of colour sequence, four letters of INFO and four
    // bytes of reset come before it.
    EXPECT_EQ(line.substr(13, std::string_view(c.stamp).size()), c.stamp) << line;
  }
}

TEST(ColouredLayout, TagsAndColoursEveryLevel) {
  const struct {
    Level level;
    const char* prefix;
    const char* fieldKey;
  } cases[] = {
      {Level::panic, "\x1b[31mPANI\x1b[0m", "\x1b[31msource\x1b[0m="},
      {Level::fatal, "\x1b[31mFATA\x1b[0m", "\x1b[31msource\x1b[0m="},
      {Level::error, "\x1b[31mERRO\x1b[0m", "\x1b[31msource\x1b[0m="},
      {Level::warning, "\x1b[33mWARN\x1b[0m", "\x1b[33msource\x1b[0m="},
      {Level::info, "\x1b[36mINFO\x1b[0m", "\x1b[36msource\x1b[0m="},
      {Level::debug, "\x1b[37mDEBU\x1b[0m", "\x1b[37msource\x1b[0m="},
      {Level::trace, "\x1b[37mTRAC\x1b[0m", "\x1b[37msource\x1b[0m="},
  };
  for (const auto& c : cases) {
    const std::string line = coloured(record(c.level, "m"));
    EXPECT_TRUE(line.starts_with(c.prefix)) << line;
    // The source key must carry the same colour as its level's tag, so a change to one colour has
    // to reach both places.
    EXPECT_NE(line.find(c.fieldKey), std::string::npos) << line;
  }
}

TEST(SourceField, NamesTheBaseNameAndLine) {
  const std::source_location here = std::source_location::current();
  EXPECT_EQ(sourceField(here), "layout_test.cpp:" + std::to_string(here.line()));
  EXPECT_EQ(sourceField(std::source_location{}), "<?\?\?>:1");
}

}  // namespace
}  // namespace voltkeeper::logdetail
