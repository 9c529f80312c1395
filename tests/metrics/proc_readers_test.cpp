#include "metrics/proc_readers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "log/quote.h"
#include "metrics/gathering_scope.h"

namespace voltkeeper::metrics {
namespace {

using namespace std::string_literals;

const std::string kTree = std::string(VOLTKEEPER_FIXTURES) + "/proc/tree";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A line of the given length, without its line end, that passes the /proc/stat checks.
std::string intrLine(size_t length) {
  std::string line = "intr 1";
  while (line.size() + 2 <= length) line += " 0";
  if (line.size() < length) line += "0";
  return line;
}

// A stat line whose fields 3 to 24 are in order "S", 4 to 8, 9 to 17, 18 to 21, 22, 23, 24.
const std::string kPidStat =
    "4242 (volt keeper) (x) y) S 1 4242 4242 0 -1 4194560 2714 0 12 0 1234 567 3 4 20 0 7 0 "
    "98765 123456789 2500 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";

TEST(ParsePidStat, TakesFieldsAfterTheLastParenthesis) {
  struct Case {
    const char* label;
    std::string text;
    std::string command;
    uint64_t userTime, systemTime, startTime;
    int64_t virtualMemory, residentSet, threads;
  } cases[] = {
      {"spaces and parentheses in the name", kPidStat, "volt keeper) (x) y", 1234, 567, 98765,
       123456789, 2500, 7},
      {"plain name, line ends as separators, no trailing fields",
       "1 (cat) R\n2\n3 4 5 -1 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21\n", "cat", 11, 12, 19,
       20, 21, 17},
      {"empty name, signs and extremes",
       "9 () Z -1 +2 3 4 5 0 0 0 0 0 18446744073709551615 0 0 0 -100 -20 1 0 "
       "18446744073709551615 9223372036854775807 -9223372036854775808",
       "", 18446744073709551615u, 0, 18446744073709551615u, 9223372036854775807, INT64_MIN, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto stat = parsePidStat(c.text);
    ASSERT_TRUE(stat) << stat.error().text;
    EXPECT_EQ(stat->command, c.command);
    EXPECT_EQ(stat->userTime, c.userTime);
    EXPECT_EQ(stat->systemTime, c.systemTime);
    EXPECT_EQ(stat->startTime, c.startTime);
    EXPECT_EQ(stat->virtualMemory, c.virtualMemory);
    EXPECT_EQ(stat->residentSet, c.residentSet);
    EXPECT_EQ(stat->threads, c.threads);
  }
  auto fixture = parsePidStat(slurp(kTree + "/4242/stat"));
  ASSERT_TRUE(fixture) << fixture.error().text;
  EXPECT_EQ(fixture->command, "volt keeper) (x) y");
  EXPECT_EQ(fixture->state, "S");
  EXPECT_EQ(fixture->terminalProcessGroup, -1);
}

TEST(ParsePidStat, FailsOnMissingOrMistypedFields) {
  struct Case {
    const char* label;
    std::string text;
    std::string error;
  } cases[] = {
      {"empty", "", "no command name in parentheses"},
      {"no opening parenthesis", "1 cat) S 1", "no command name in parentheses"},
      {"no closing parenthesis", "1 (cat S 1", "no command name in parentheses"},
      {"closing before opening", "1 )cat( S 1", "no command name in parentheses"},
      {"nothing after the name", "1 (cat)", "field 3 is missing"},
      {"last value missing", "1 (cat) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20",
       "field 24 is missing"},
      {"negative unsigned", "1 (cat) S 1 2 3 4 5 -6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21",
       "field 9 \"-6\" is not an unsigned integer"},
      {"overflowing unsigned",
       "1 (cat) S 1 2 3 4 5 6 7 8 9 10 18446744073709551616 12 13 14 15 16 17 18 19 20 21",
       "field 14 \"18446744073709551616\" is not an unsigned integer"},
      {"word for signed", "1 (cat) S x 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21",
       "field 4 \"x\" is not a signed integer"},
      {"overflowing signed",
       "1 (cat) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 9223372036854775808",
       "field 24 \"9223372036854775808\" is not a signed integer"},
      {"fraction", "1 (cat) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19.5 20 21",
       "field 22 \"19.5\" is not an unsigned integer"},
      {"sign alone", "1 (cat) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 + 21",
       "field 23 \"+\" is not a signed integer"},
      {"NUL inside a number",
       "1 (cat) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 2\0"s + "1",
       "field 24 " + quote("2\0"s + "1") + " is not a signed integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto stat = parsePidStat(c.text);
    ASSERT_FALSE(stat);
    EXPECT_EQ(stat.error().text, c.error);
  }
  // Every prefix that ends before the last value has begun lacks a field.
  const size_t lastValue = kPidStat.find(" 2500 ") + 1;
  for (size_t length = 0; length < lastValue; ++length) {
    EXPECT_FALSE(parsePidStat(kPidStat.substr(0, length))) << "prefix of " << length;
  }
}

TEST(ParseSystemStat, ChecksTheKnownLines) {
  const std::string tooLong = intrLine(kMaxProcLine + 1);
  struct Case {
    const char* label;
    std::string text;
    uint64_t bootTime;  // when error is null
    const char* error;
  } cases[] = {
      {"captured file", slurp(kTree + "/stat"), 1797749744, nullptr},
      {"empty file", "", 0, nullptr},
      {"no btime line", "cpu  1 2 3\nctxt 5\n", 0, nullptr},
      {"last line without line end", "ctxt 5\nbtime 77", 77, nullptr},
      {"short and unknown lines skipped", "btime\nintr\n\n   \nfoo bar\nbtime 9\nwhatever x y\n", 9,
       nullptr},
      {"fewer than ten cpu numbers", "cpu 1\ncpu7 1 2 3\n", 0, nullptr},
      {"fields after the tenth cpu number unread", "cpu12 1 2 3 4 5 6 7 8 9 10 x y\n", 0, nullptr},
      {"cpu numbers need not be counts", "cpu 1.5 -2 +3 4e2 .5 6. 1e999\n", 0, nullptr},
      {"fields after the eleventh softirq number unread", "softirq 1 2 3 4 5 6 7 8 9 10 11 junk\n",
       0, nullptr},
      {"line of the longest length", intrLine(kMaxProcLine) + "\nbtime 3\n", 3, nullptr},
      {"tabs and carriage returns as white space", "btime\t12\r\n", 12, nullptr},
      {"largest value", "btime 18446744073709551615\n", 18446744073709551615u, nullptr},
      {"19 digits", "btime 9999999999999999999\n", 9999999999999999999u, nullptr},
      {"leading zeros", "btime 000000000000000000000042\n", 42, nullptr},
      // The all-numeric lines are swept eight bytes at a time; anything unusual there, at any
      // offset, must still be judged field by field.
      {"intr largest numbers", "intr 18446744073709551615 0 18446744073709551615\n", 0, nullptr},
      {"intr 20 digits across words", "intr 1 12345678901234567890 3\n", 0, nullptr},
      {"cpu tab among numbers", "cpu0 1\t2 3 4 5 6 7 8 9 10\n", 0, nullptr},
      {"intr overflow late", "intr 1 2 3 4 5 6 7 8 9 10 11 18446744073709551616 0\n", 0,
       "line 1 (\"intr\"): \"18446744073709551616\" is not an unsigned integer"},
      {"intr letter past the first word", "intr 1234567 89x 5\n", 0,
       "line 1 (\"intr\"): \"89x\" is not an unsigned integer"},
      {"intr letter in the tail", "intr 12345678 1234567 1x\n", 0,
       "line 1 (\"intr\"): \"1x\" is not an unsigned integer"},
      {"cpu number with a sign past the first word", "cpu1 12345678 2 +3\n", 0, nullptr},
      {"cpu word past the first word", "cpu1 12345678 2 3x\n", 0,
       "line 1 (\"cpu1\"): \"3x\" is not a number"},

      {"btime word", "btime soon\n", 0, "line 1 (\"btime\"): \"soon\" is not an unsigned integer"},
      {"btime negative", "btime -1\n", 0, "line 1 (\"btime\"): \"-1\" is not an unsigned integer"},
      {"intr later field", "btime 1\nintr 5 0 0 x 0\n", 0,
       "line 2 (\"intr\"): \"x\" is not an unsigned integer"},
      {"btime overflow", "btime 99999999999999999999\n", 0,
       "line 1 (\"btime\"): \"99999999999999999999\" is not an unsigned integer"},
      {"btime plus sign", "btime +5\n", 0, "line 1 (\"btime\"): \"+5\" is not an unsigned integer"},
      {"ctxt", "ctxt 1.5\n", 0, "line 1 (\"ctxt\"): \"1.5\" is not an unsigned integer"},
      {"processes", "processes -3\n", 0,
       "line 1 (\"processes\"): \"-3\" is not an unsigned integer"},
      {"procs_running", "procs_running 1x\n", 0,
       "line 1 (\"procs_running\"): \"1x\" is not an unsigned integer"},
      {"procs_blocked overflow", "procs_blocked 18446744073709551616\n", 0,
       "line 1 (\"procs_blocked\"): \"18446744073709551616\" is not an unsigned integer"},
      {"softirq short", "softirq 1 2 3 4 5 6 7 8 9 10\n", 0,
       "line 1 (\"softirq\"): fewer than 11 numbers"},
      {"softirq eleventh bad", "softirq 1 2 3 4 5 6 7 8 9 10 x\n", 0,
       "line 1 (\"softirq\"): \"x\" is not an unsigned integer"},
      {"cpu name not a number", "cpu 1\ncpux 1 2\n", 0,
       "line 2: \"cpux\" does not name a CPU by number"},
      {"cpu tenth number bad", "cpu3 1 2 3 4 5 6 7 8 9 -\n", 0,
       "line 1 (\"cpu3\"): \"-\" is not a number"},
      {"cpu word", "cpu 1 2 x\n", 0, "line 1 (\"cpu\"): \"x\" is not a number"},
      {"cpu infinity", "cpu0 inf\n", 0, "line 1 (\"cpu0\"): \"inf\" is not a number"},
      {"cpu number with junk", "cpu0 1 2.5x\n", 0, "line 1 (\"cpu0\"): \"2.5x\" is not a number"},
      {"line one byte too long", tooLong + "\n", 0, "line 1 is longer than 65535 bytes"},
      {"overlong line after btime", "btime 5\n" + tooLong, 0, "line 2 is longer than 65535 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto stat = parseSystemStat(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(stat) << stat.error().text;
      EXPECT_EQ(stat->bootTime, c.bootTime);
    } else {
      ASSERT_FALSE(stat);
      EXPECT_EQ(stat.error().text, c.error);
    }
  }
}

TEST(ParseLimits, TakesTheSoftOpenFilesLimit) {
  const std::string heading =
      "Limit                     Soft Limit           Hard Limit           Units     \n";
  struct Case {
    const char* label;
    std::string text;
    int64_t maxOpenFiles;  // when error is null
    const char* error;
  } cases[] = {
      {"captured file", slurp(kTree + "/4242/limits"), 20000, nullptr},
      {"unlimited", heading + "Max open files            unlimited            unlimited  files\n",
       -1, nullptr},
      {"no units, no line end", "Max open files  7  8  ", 7, nullptr},
      {"unknown names unchecked",
       "Max widgets  many  many  x\nMax open files  3  3  files\nMax Open Files  x  y  z\n", 3,
       nullptr},
      {"leading run makes an empty name", "  Max open files  4  4\nMax open files  5  5  x\n", 5,
       nullptr},

      {"two fields", "Limit  Soft Limit\n", 0,
       "line 1 \"Limit  Soft Limit\" has fewer than 3 fields"},
      {"single spaces only", heading + "Max open files 1024 1024 files\n", 0,
       "line 2 \"Max open files 1024 1024 files\" has fewer than 3 fields"},
      {"empty line", heading + "\nMax open files  1  1  files\n", 0,
       "line 2 \"\" has fewer than 3 fields"},
      {"soft limit not a number", heading + "Max open files  lots  lots  files\n", 0,
       "line 2 (\"Max open files\"): \"lots\" is not a limit"},
      {"single space inside the soft limit", "Max open files  1024 x  1024  files\n", 0,
       "line 1 (\"Max open files\"): \"1024 x\" is not a limit"},
      {"other kernel limit bad", "Max cpu time  forever  forever  seconds\n", 0,
       "line 1 (\"Max cpu time\"): \"forever\" is not a limit"},
      {"overlong line", "Max open files  1  1  " + std::string(kMaxProcLine, 'x') + "\n", 0,
       "line 1 is longer than 65535 bytes"},
      {"no open files line", heading + "Max cpu time  unlimited  unlimited  seconds\n", 0,
       "no \"Max open files\" line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto limits = parseLimits(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(limits) << limits.error().text;
      EXPECT_EQ(limits->maxOpenFiles, c.maxOpenFiles);
    } else {
      ASSERT_FALSE(limits);
      EXPECT_EQ(limits.error().text, c.error);
    }
  }
}

TEST(ReadWholeFile, ReadsAnySizeIntoTheReusedBuffer) {
  std::string buffer;
  auto big = readWholeFile(kTree + "/stat", buffer);
  ASSERT_TRUE(big) << big.error().text;
  EXPECT_EQ(*big, slurp(kTree + "/stat"));

  // A file larger than the first buffer, then a smaller one into the grown buffer.
  const std::string path = ::testing::TempDir() + "/voltkeeper_large_" + std::to_string(getpid());
  const std::string large = intrLine(100000);
  std::ofstream(path, std::ios::binary) << large;
  auto read = readWholeFile(path, buffer);
  std::filesystem::remove(path);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(*read, large);
  const size_t grown = buffer.size();
  auto small = readWholeFile(kTree + "/4242/stat", buffer);
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, kPidStat);
  EXPECT_EQ(buffer.size(), grown);

  // Files under /proc report size 0; they must still be read to their end.
  auto live = readWholeFile("/proc/self/limits", buffer);
  ASSERT_TRUE(live) << live.error().text;
  EXPECT_TRUE(live->starts_with("Limit ")) << *live;

  auto missing = readWholeFile(kTree + "/nope", buffer);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "open " + kTree + "/nope: No such file or directory");
}

TEST(ProcFiles, ReadsTheFixtureTree) {
  ProcFiles files(kTree, 4242);
  EXPECT_TRUE(files.rootIsDirectory());
  auto system = files.readSystemStat();
  ASSERT_TRUE(system) << system.error().text;
  EXPECT_EQ(system->bootTime, 1797749744u);
  auto stat = files.readPidStat();
  ASSERT_TRUE(stat) << stat.error().text;
  EXPECT_EQ(stat->command, "volt keeper) (x) y");
  auto limits = files.readLimits();
  ASSERT_TRUE(limits) << limits.error().text;
  EXPECT_EQ(limits->maxOpenFiles, 20000);
  auto fds = files.countOpenFds();
  ASSERT_TRUE(fds) << fds.error().text;
  EXPECT_EQ(*fds, 5u);

  ProcFiles absent(kTree, 4243);
  auto noStat = absent.readPidStat();
  ASSERT_FALSE(noStat);
  EXPECT_EQ(noStat.error().text, "open " + kTree + "/4243/stat: No such file or directory");
  auto noFds = absent.countOpenFds();
  ASSERT_FALSE(noFds);
  EXPECT_EQ(noFds.error().text, "open " + kTree + "/4243/fd: No such file or directory");
  EXPECT_FALSE(ProcFiles(kTree + "/stat", 1).rootIsDirectory());
}

TEST(ProcFiles, ParseErrorsNameTheFile) {
  const std::string root = ::testing::TempDir() + "/voltkeeper_tree_" + std::to_string(getpid());
  std::filesystem::create_directories(root + "/1");
  std::ofstream(root + "/stat") << "btime x\n";
  std::ofstream(root + "/1/stat") << "1 (a) S\n";
  ProcFiles files(root, 1);
  auto system = files.readSystemStat();
  auto stat = files.readPidStat();
  std::filesystem::remove_all(root);
  ASSERT_FALSE(system);
  EXPECT_EQ(system.error().text,
            root + "/stat: line 1 (\"btime\"): \"x\" is not an unsigned integer");
  ASSERT_FALSE(stat);
  EXPECT_EQ(stat.error().text, root + "/1/stat: field 4 is missing");
}

// Within one gathering every reader of the same process status file gets the first reading;
// the next gathering, and any reading outside one, reads the file again.
TEST(ProcFiles, ShareTheProcessStatusWithinOneGathering) {
  const std::string root = ::testing::TempDir() + "/voltkeeper_share_" + std::to_string(getpid());
  std::filesystem::create_directories(root + "/1");
  auto writeThreads = [&](int threads) {
    std::string stat = kPidStat;
    stat.replace(stat.find(" 7 0 98765"), 10, " " + std::to_string(threads) + " 0 98765");
    std::ofstream(root + "/1/stat", std::ios::binary | std::ios::trunc) << stat;
  };
  const ProcFiles first(root, 1);
  const ProcFiles second(root, 1);
  std::vector<int64_t> seen;
  auto threads = [&](const ProcFiles& files) {
    auto stat = files.readPidStat();
    seen.push_back(stat ? stat->threads : -1);
  };
  writeThreads(7);
  {
    GatheringScope gathering;
    threads(first);
    writeThreads(8);
    threads(second);
    threads(ProcFiles(root, 2));  // another file is read for itself
  }
  threads(first);
  {
    GatheringScope gathering;
    writeThreads(9);
    threads(second);
  }
  std::filesystem::remove_all(root);
  EXPECT_EQ(seen, (std::vector<int64_t>{7, 7, -1, 8, 9}));
}

TEST(ProcFiles, CountsTheOwnDescriptorsIncludingTheListing) {
  ProcFiles self("/proc", getpid());
  auto before = self.countOpenFds();
  ASSERT_TRUE(before) << before.error().text;
  // Independently: the listing's descriptor is open while it lists, so it counts too.
  size_t listed = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++listed;
  }
  EXPECT_EQ(*before, listed);

  int extra = ::dup(2);
  ASSERT_GE(extra, 0);
  auto after = self.countOpenFds();
  ::close(extra);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before + 1);
}

}  // namespace
}  // namespace voltkeeper::metrics
