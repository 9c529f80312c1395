// The parsers of /proc/PID/stat, /proc/stat and /proc/PID/limits against plain readings of
// their rules: the same success or failure and the same values. The first input byte picks the
// parser (low two bits) and, with bits 2 and 4 set, puts a line of exactly 65,535 or 65,536
// bytes (bit 3) first, the limit of the line-oriented files; the rest is the file. The stat parser must also
// give the same fields whatever the command name holds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "metrics/proc_readers.h"

namespace {

using namespace voltkeeper;
using namespace voltkeeper::metrics;
using fuzz::printable;

constexpr size_t kMaxInput = 8192;
// Longest line accepted, not counting its newline. It is above kMaxInput, so the fuzzer's own
// bytes cannot reach it and the entry point has to build such a line.
constexpr size_t kLineLimit = 65535;

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Readers of bytes beyond ASCII could differ on what white space is; /proc writes ASCII.
bool ascii(std::string_view text) {
  // Without the cast, a signed char would be negative here and never compare as 0x80 or more.
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Splits at runs of white space, so leading, trailing and repeated blanks give no empty fields.
// The results are views into text and live only as long as it does.
std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    while (i < text.size() && isBlank(text[i])) ++i;
    if (i == text.size()) return out;
    size_t end = i;
    while (end < text.size() && !isBlank(text[end])) ++end;
    out.push_back(text.substr(i, end - i));
    i = end;
  }
}

// Splits at newlines and keeps empty lines, but a final newline adds no extra one: "a\n\nb\n"
// gives "a", "" and "b". An over-long line only sets tooLong; the caller decides what that means.
std::vector<std::string_view> lines(std::string_view text, bool& tooLong) {
  std::vector<std::string_view> out;
  tooLong = false;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.size() > kLineLimit) tooLong = true;
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// Accepts digits only: no sign, no blanks, not empty. Leading zeros are allowed.
std::optional<uint64_t> unsignedDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. With value 1844674407370955161, digit 5
    // gives exactly UINT64_MAX and passes; for digit 6 the bound drops to 1844674407370955160 and
    // the text is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Takes at most one sign and leaves the rest to unsignedDecimal, which refuses a lone "-" and a
// second sign as in "+-5".
std::optional<int64_t> signedDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  std::optional<uint64_t> magnitude = unsignedDecimal(text);
  if (!magnitude) return std::nullopt;
  if (negative) {
    // The negative side reaches one further than the positive: 2^63 is allowed here and becomes
    // INT64_MIN. Negating while still unsigned avoids signed overflow.
    if (*magnitude > uint64_t{1} << 63) return std::nullopt;
    return static_cast<int64_t>(0 - *magnitude);
  }
  if (*magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(*magnitude);
}

// ---- /proc/PID/stat ------------------------------------------------------------------------

// The 21 numbers after the state, as kinds: s signed, u unsigned.
constexpr std::string_view kStatKinds = "sssssuuuuuuuuussssuss";

// Returns the numbers in the order of kStatKinds, or nullopt if the text should be refused. The
// state is stored before the numbers are read, so it means something only on success.
std::optional<std::vector<int64_t>> referencePidStat(std::string_view text, std::string& state) {
  size_t open = text.find('(');
  // The command name may itself contain parentheses, so it runs from the first '(' to the last
  // ')'.
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  // Skips the ')' and the one byte after it, whatever that is. When ')' is the last byte, close +
  // 2 is past the end and substr would throw, hence the test.
  std::vector<std::string_view> values =
      fields(close + 2 <= text.size() ? text.substr(close + 2) : std::string_view());
  // The state and 21 numbers are required; further fields are ignored.
  if (values.size() < 22) return std::nullopt;
  state = std::string(values[0]);
  std::vector<int64_t> out;
  for (size_t i = 0; i < kStatKinds.size(); ++i) {
    if (kStatKinds[i] == 'u') {
      auto v = unsignedDecimal(values[i + 1]);
      if (!v) return std::nullopt;
      // Values above INT64_MAX turn negative here, but numbersOf casts the same way, so equal
      // results still mean equal fields.
      out.push_back(static_cast<int64_t>(*v));
    } else {
      auto v = signedDecimal(values[i + 1]);
      if (!v) return std::nullopt;
      out.push_back(*v);
    }
  }
  return out;
}

// The order must match kStatKinds position by position, since checkPidStat compares the two lists
// as wholes.
std::vector<int64_t> numbersOf(const PidStat& s) {
  return {s.parentPid, s.processGroup, s.session, s.terminal, s.terminalProcessGroup,
          static_cast<int64_t>(s.flags), static_cast<int64_t>(s.minorFaults),
          static_cast<int64_t>(s.childMinorFaults), static_cast<int64_t>(s.majorFaults),
          static_cast<int64_t>(s.childMajorFaults), static_cast<int64_t>(s.userTime),
          static_cast<int64_t>(s.systemTime), static_cast<int64_t>(s.childUserTime),
          static_cast<int64_t>(s.childSystemTime), s.priority, s.nice, s.threads, s.skipped,
          static_cast<int64_t>(s.startTime), s.virtualMemory, s.residentSet};
}

void checkPidStat(std::string_view text) {
  Result<PidStat> parsed = parsePidStat(text);
  std::string where = "stat " + printable(text) + ": ";
  // Text with other bytes skips the comparison with the reference, but the command and renaming
  // checks below still apply if it parses.
  if (ascii(text)) {
    std::string state;
    std::optional<std::vector<int64_t>> expected = referencePidStat(text, state);
    FUZZ_CHECK(parsed.has_value() == expected.has_value(),
               where + (parsed ? "parsed" : "failed: " + parsed.error().text));
    if (expected) {
      FUZZ_CHECK(parsed->state == state && numbersOf(*parsed) == *expected, where + "values");
    }
  }
  if (!parsed) return;
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  FUZZ_CHECK(parsed->command == text.substr(open + 1, close - open - 1), where + "command");
  // Another command name, with parentheses of its own, changes nothing else.
  std::string renamed = std::string(text.substr(0, open + 1)) + "a) (b" +
                        std::string(text.substr(close));
  // "1 (x) S ..." becomes "1 (a) (b) S ...": a parser that stopped at the first ')' would read
  // "(b)" as the state.
  Result<PidStat> again = parsePidStat(renamed);
  FUZZ_CHECK(again.has_value() && again->state == parsed->state &&
                 numbersOf(*again) == numbersOf(*parsed),
             where + "a different command name changes the fields");
}

// ---- /proc/stat ----------------------------------------------------------------------------

// Success with the boot time, or nullopt for a failed read.
std::optional<uint64_t> referenceSystemStat(std::string_view text) {
  bool tooLong = false;
  std::vector<std::string_view> all = lines(text, tooLong);
  // One over-long line fails the whole file, even if the line's name would be ignored.
  if (tooLong) return std::nullopt;
  uint64_t bootTime = 0;
  for (std::string_view line : all) {
    std::vector<std::string_view> f = fields(line);
    // A name without a value is skipped, not refused, so a lone "btime" leaves the boot time at 0.
    if (f.size() < 2) continue;
    std::string_view name = f[0];
    if (name == "btime") {
      auto v = unsignedDecimal(f[1]);
      if (!v) return std::nullopt;
      bootTime = *v;
    } else if (name == "intr") {
      // Every number on this line must be valid, however many there are.
      for (size_t i = 1; i < f.size(); ++i) {
        if (!unsignedDecimal(f[i])) return std::nullopt;
      }
    } else if (name == "ctxt" || name == "processes" || name == "procs_running" ||
               name == "procs_blocked") {
      if (!unsignedDecimal(f[1])) return std::nullopt;
    } else if (name == "softirq") {
      // The name and eleven numbers must be present; anything after them is not examined.
      if (f.size() < 12) return std::nullopt;
      for (size_t i = 1; i < 12; ++i) {
        if (!unsignedDecimal(f[i])) return std::nullopt;
      }
    } else if (name.starts_with("cpu")) {
      // The suffix is read as a signed number: "cpu12" and "cpu-1" pass, "cpux" fails the file.
      // Plain "cpu" is exempt because its empty suffix would not parse.
      if (name != "cpu" && !signedDecimal(name.substr(3))) return std::nullopt;
      // Checks up to ten numbers; a shorter line is accepted.
      for (size_t i = 1; i < f.size() && i <= 10; ++i) {
        if (!unsignedDecimal(f[i])) return std::nullopt;
      }
    }
  }
  return bootTime;
}

void checkSystemStat(std::string_view text) {
  // Parsing comes before the ASCII test so that other bytes still exercise the parser, though its
  // result is then not compared.
  Result<SystemStat> parsed = parseSystemStat(text);
  if (!ascii(text)) return;
  std::optional<uint64_t> expected = referenceSystemStat(text);
  std::string where = "/proc/stat " + printable(text.substr(0, 300)) + ": ";
  FUZZ_CHECK(parsed.has_value() == expected.has_value(),
             where + (parsed ? "parsed" : "failed: " + parsed.error().text));
  if (expected) FUZZ_CHECK(parsed->bootTime == *expected, where + "boot time");
}

// ---- /proc/PID/limits ----------------------------------------------------------------------

constexpr std::string_view kLimitNames[] = {
    "Max cpu time",       "Max file size",     "Max data size",        "Max stack size",
    "Max core file size", "Max resident set",  "Max processes",        "Max open files",
    "Max locked memory",  "Max address space", "Max file locks",       "Max pending signals",
    "Max msgqueue size",  "Max nice priority", "Max realtime priority", "Max realtime timeout"};

// With ok false the parser must fail. With ok true and no maxOpenFiles, either outcome is
// accepted.
struct LimitsReading {
  bool ok = true;
  std::optional<int64_t> maxOpenFiles;
};

LimitsReading referenceLimits(std::string_view text) {
  bool tooLong = false;
  std::vector<std::string_view> all = lines(text, tooLong);
  if (tooLong) return {false, std::nullopt};
  LimitsReading reading;
  for (std::string_view line : all) {
    // Split at runs of two or more spaces, at most twice.
    std::vector<std::string_view> parts;
    std::string_view rest = line;
    while (parts.size() < 2) {
      // A single space does not separate, which keeps "Max open files" in one piece. "Max open
      // files  1024  4096  files" gives the name and "1024"; the remainder is never read.
      size_t run = rest.find("  ");
      if (run == std::string_view::npos) break;
      parts.push_back(rest.substr(0, run));
      size_t after = run;
      while (after < rest.size() && rest[after] == ' ') ++after;
      rest.remove_prefix(after);
    }
    // Comes before the name test, so an empty line or an unknown one with too few columns fails
    // the whole file.
    if (parts.size() < 2) return {false, std::nullopt};
    bool known = false;
    for (std::string_view name : kLimitNames) known = known || parts[0] == name;
    if (!known) continue;
    // "unlimited" is represented as -1. A bad value fails the file for any known name, not just
    // for the open files line.
    std::optional<int64_t> value = parts[1] == "unlimited" ? -1 : signedDecimal(parts[1]);
    if (!value) return {false, std::nullopt};
    if (parts[0] == "Max open files") reading.maxOpenFiles = value;
  }
  return reading;
}

void checkLimits(std::string_view text) {
  Result<Limits> parsed = parseLimits(text);
  LimitsReading expected = referenceLimits(text);
  std::string where = "limits " + printable(text.substr(0, 300)) + ": ";
  if (!expected.ok) {
    FUZZ_CHECK(!parsed.has_value(), where + "should fail");
    return;
  }
  // Without a "Max open files" line the reading has nothing to report; failing is the
  // parser's way of saying so.
  if (!expected.maxOpenFiles) return;
  FUZZ_CHECK(parsed.has_value(), where + "failed: " + parsed.error().text);
  FUZZ_CHECK(parsed->maxOpenFiles == *expected.maxOpenFiles,
             where + "open files " + std::to_string(parsed->maxOpenFiles));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte selects the mode, so an empty input has nothing to run.
  if (size == 0 || size > kMaxInput) return -1;
  uint8_t mode = data[0];
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((mode & 0x14) == 0x14) {
    // A long first line, of exactly the limit or one byte more, valid but for its length.
    size_t length = kLineLimit + ((mode & 8) ? 1 : 0);
    std::string line;
    if (mode & 1) {
      line = "intr";
      while (line.size() + 2 <= length) line += " 0";
    } else {
      line = "Max open files  1024  ";
    }
    // Blanks bring the line to its exact length without changing its fields. For 65,535 the "intr"
    // line stops at 65,534 bytes and gets one blank; for 65,536 it already fits.
    line.resize(length, ' ');
    text = line + "\n" + text;
  }
  switch (mode & 3) {
    case 0:
      checkPidStat(text);
      break;
    case 1:
      checkSystemStat(text);
      break;
    default:
      checkLimits(text);
      break;
  }
  return 0;
}
