#include "metrics/proc_readers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <optional>
#include <system_error>
#include <type_traits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "log/quote.h"
#include "metrics/gathering_scope.h"

namespace voltkeeper::metrics {

namespace {

// Space, \t, \n, \v, \f and \r, looked up in a table: the tokenizers test every byte.
constexpr std::array<bool, 256> kSpaces = [] {
  std::array<bool, 256> table{};
  for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) table[c] = true;
  return table;
}();

bool isSpace(char c) { return kSpaces[static_cast<unsigned char>(c)]; }

// Hands out the white-space separated fields of a text one by one, without copying.
class Fields {
 public:
  explicit Fields(std::string_view text) : next_(text.data()), end_(text.data() + text.size()) {}

  bool next(std::string_view& field) {
    const char* p = next_;
    while (p != end_ && isSpace(*p)) ++p;
    const char* start = p;
    while (p != end_ && !isSpace(*p)) ++p;
    next_ = p;
    if (p == start) return false;
    field = std::string_view(start, static_cast<size_t>(p - start));
    return true;
  }

  // What is left of the text after the fields handed out so far.
  std::string_view rest() const {
    return std::string_view(next_, static_cast<size_t>(end_ - next_));
  }

  enum class Scan { kEnd, kNumber, kNotNumber };

  // Like nextUnsigned for a field whose value is not wanted: checking it is an unsigned 64-bit
  // decimal needs no arithmetic unless it has more digits than any smaller number can.
  Scan nextValidUnsigned(std::string_view& field) {
    const char* p = next_;
    while (p != end_ && isSpace(*p)) ++p;
    if (p == end_) {
      next_ = p;
      return Scan::kEnd;
    }
    const char* start = p;
    while (p != end_ && static_cast<unsigned char>(*p - '0') <= 9) ++p;
    constexpr ptrdiff_t kSafeDigits = 19;
    bool number = p != start && (p == end_ || isSpace(*p));
    if (number && p - start > kSafeDigits) {
      uint64_t value = 0;
      auto [last, ec] = std::from_chars(start, p, value, 10);
      number = ec == std::errc{} && last == p;
    }
    while (p != end_ && !isSpace(*p)) ++p;
    next_ = p;
    field = std::string_view(start, static_cast<size_t>(p - start));
    return number ? Scan::kNumber : Scan::kNotNumber;
  }

  // Like next, and reads the field as an unsigned 64-bit decimal in the same pass: the long
  // numeric lines of /proc/stat are checked at close to the cost of reading them.
  Scan nextUnsigned(uint64_t& value, std::string_view& field) {
    const char* p = next_;
    while (p != end_ && isSpace(*p)) ++p;
    if (p == end_) {
      next_ = p;
      return Scan::kEnd;
    }
    const char* start = p;
    uint64_t result = 0;
    for (; p != end_; ++p) {
      auto digit = static_cast<unsigned char>(*p - '0');
      if (digit > 9) break;
      result = result * 10 + digit;
    }
    // Up to 19 digits cannot overflow; longer runs are checked again, carefully.
    constexpr ptrdiff_t kSafeDigits = 19;
    bool number = p != start && (p == end_ || isSpace(*p));
    if (number && p - start > kSafeDigits) {
      auto [last, ec] = std::from_chars(start, p, result, 10);
      number = ec == std::errc{} && last == p;
    }
    while (p != end_ && !isSpace(*p)) ++p;
    next_ = p;
    field = std::string_view(start, static_cast<size_t>(p - start));
    if (!number) return Scan::kNotNumber;
    value = result;
    return Scan::kNumber;
  }

 private:
  const char* next_;
  const char* end_;
};

// Hands out the lines of a text, without their "\n", failing on one longer than kMaxProcLine.
// A final line without "\n" counts; the empty rest after a final "\n" does not.
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}

  // Returns false at the end. Sets tooLong and returns false on an overlong line.
  bool next(std::string_view& line, bool& tooLong) {
    tooLong = false;
    if (rest_.empty()) return false;
    size_t end = rest_.find('\n');
    line = rest_.substr(0, end);
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
    ++number_;
    if (line.size() > kMaxProcLine) {
      tooLong = true;
      return false;
    }
    return true;
  }

  size_t number() const { return number_; }

 private:
  std::string_view rest_;
  size_t number_ = 0;
};

constexpr uint64_t kLowBits = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// The high bit of every byte of word that is a space.
uint64_t spaceBytes(uint64_t word) {
  const uint64_t x = word ^ (kLowBits * ' ');
  return ~((((x & ~kHighBits) + ~kHighBits) | x) | ~kHighBits);
}

// The high bit of every byte of word that is a decimal digit.
uint64_t digitBytes(uint64_t word) {
  const uint64_t low = word & ~kHighBits;
  const uint64_t atLeast0 = (low + kLowBits * (0x80 - '0')) & kHighBits;
  const uint64_t above9 = (low + kLowBits * (0x80 - '9' - 1)) & kHighBits;
  return atLeast0 & ~above9 & ~(word & kHighBits);
}

// Checks, sixteen or eight bytes at a time, that text is nothing but spaces and runs of at most
// 19 digits, all of which are unsigned 64-bit decimals. Returns 1 when it is and holds at least
// one such number, 0 when it is only spaces, -1 when it holds anything else (which the exact
// field-by-field reading then reports). This is the bulk of /proc/stat: its "cpu" and "intr"
// lines.
int checkPlainUnsigned(std::string_view text) {
  constexpr long kSafeDigits = 19;
  const char* p = text.data();
  const char* const end = p + text.size();
  uint64_t anyDigit = 0;
  long run = 0;  // digits so far of the field that the last byte looked at belongs to
#if defined(__SSE2__)
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i space = _mm_set1_epi8(' ');
  while (end - p >= 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i offset = _mm_sub_epi8(chunk, zero);
    // A digit is a byte whose distance from '0' is at most 9, unsigned.
    const __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(offset, nine), offset);
    const auto digits = static_cast<uint32_t>(_mm_movemask_epi8(isDigit));
    const auto spaces = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, space)));
    if ((digits | spaces) != 0xffff) return -1;
    anyDigit |= digits;
    if (spaces == 0) {
      run += 16;
      if (run > kSafeDigits) return -1;
    } else {
      // The digits before the first space end the run carried in; those after the last space
      // start the next one. A run in between has fewer than 16.
      if (run + std::countr_zero(spaces) > kSafeDigits) return -1;
      run = 15 - (31 - std::countl_zero(spaces));
    }
    p += 16;
  }
  // The last few bytes, as the tail of the sixteen that end the text.
  if (const auto rest = static_cast<int>(end - p); rest > 0 && text.size() >= 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
    const __m128i offset = _mm_sub_epi8(chunk, zero);
    const __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(offset, nine), offset);
    const int skip = 16 - rest;
    const auto digits = static_cast<uint32_t>(_mm_movemask_epi8(isDigit)) >> skip;
    const auto spaces =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, space))) >> skip;
    if ((digits | spaces) != (1u << rest) - 1) return -1;
    anyDigit |= digits;
    if (spaces == 0) {
      run += rest;
    } else {
      if (run + std::countr_zero(spaces) > kSafeDigits) return -1;
      run = rest - 1 - (31 - std::countl_zero(spaces));
    }
    return run > kSafeDigits ? -1 : (anyDigit != 0 ? 1 : 0);
  }
#endif
  while (end - p >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    const uint64_t spaces = spaceBytes(word);
    const uint64_t digits = digitBytes(word);
    if ((spaces | digits) != kHighBits) return -1;
    anyDigit |= digits;
    if (spaces == 0) {
      run += 8;
      if (run > kSafeDigits) return -1;
    } else {
      if (run + std::countr_zero(spaces) / 8 > kSafeDigits) return -1;
      run = 7 - (63 - std::countl_zero(spaces)) / 8;
    }
    p += 8;
  }
  for (; p < end; ++p) {
    if (*p == ' ') {
      run = 0;
    } else if (static_cast<unsigned char>(*p - '0') <= 9) {
      anyDigit = 1;
      if (++run > kSafeDigits) return -1;
    } else {
      return -1;
    }
  }
  return anyDigit != 0 ? 1 : 0;
}

// The position of the first two spaces in a row in text, or npos. The fields of the limits file
// are separated so, and its names hold single spaces.
size_t findDoubleSpace(std::string_view text) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' ');
  for (; end - p >= 17; p += 16) {
    const __m128i here =
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), space);
    const __m128i next =
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)), space);
    if (const int pairs = _mm_movemask_epi8(_mm_and_si128(here, next)); pairs != 0) {
      return static_cast<size_t>(p - begin) +
             static_cast<size_t>(std::countr_zero(static_cast<unsigned>(pairs)));
    }
  }
#endif
  for (; end - p >= 2; ++p) {
    if (p[0] == ' ' && p[1] == ' ') return static_cast<size_t>(p - begin);
  }
  return std::string_view::npos;
}

// The position of the first byte from `from` on that is not a space, or the text's size. The
// limits file pads its columns with runs of twenty spaces and more.
size_t skipSpaces(std::string_view text, size_t from) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin + from;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' ');
  for (; end - p >= 16; p += 16) {
    const __m128i spaces =
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), space);
    if (const int others = ~_mm_movemask_epi8(spaces) & 0xffff; others != 0) {
      return static_cast<size_t>(p - begin) +
             static_cast<size_t>(std::countr_zero(static_cast<unsigned>(others)));
    }
  }
#endif
  while (p != end && *p == ' ') ++p;
  return static_cast<size_t>(p - begin);
}

// A decimal integer of the given type, the whole text and nothing else. Signed types take an
// optional "+" or "-".
template <class Int>
bool parseDecimal(std::string_view text, Int& value) {
  if constexpr (std::is_signed_v<Int>) {
    if (text.starts_with('+')) {
      text.remove_prefix(1);
      if (text.empty() || text.front() < '0' || text.front() > '9') return false;
    }
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  return ec == std::errc{} && end == text.data() + text.size();
}

// A decimal number in the whole text: an optional sign, digits with an optional fraction, an
// optional exponent. No infinities, no NaN.
bool isDecimalNumber(std::string_view text) {
  if (text.starts_with('+') || text.starts_with('-')) text.remove_prefix(1);
  if (text.empty() || !((text.front() >= '0' && text.front() <= '9') || text.front() == '.')) {
    return false;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Out of range still spells a number.
  return (ec == std::errc{} || ec == std::errc::result_out_of_range) &&
         end == text.data() + text.size();
}

std::string errnoText(int error) { return std::generic_category().message(error); }

std::string lineTooLong(size_t number) {
  return "line " + std::to_string(number) + " is longer than " + std::to_string(kMaxProcLine) +
         " bytes";
}

// The buffer each thread reads /proc files into. It keeps the size of the largest file read,
// so that a scrape after the first allocates nothing for reading.
std::string& threadBuffer() {
  thread_local std::string buffer;
  return buffer;
}

}  // namespace

Result<PidStat> parsePidStat(std::string_view text) {
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return fail("no command name in parentheses");
  }
  PidStat stat;
  stat.command = std::string(text.substr(open + 1, close - open - 1));
  // The values start at the second byte after the ")", past the separating space.
  Fields fields(close + 2 <= text.size() ? text.substr(close + 2) : std::string_view{});

  int fieldNumber = 2;
  std::optional<Error> error;
  auto take = [&](auto& value) {
    using Value = std::remove_reference_t<decltype(value)>;
    ++fieldNumber;
    std::string_view field;
    if (!fields.next(field)) {
      error = Error{"field " + std::to_string(fieldNumber) + " is missing"};
      return false;
    }
    if constexpr (std::is_same_v<Value, std::string>) {
      value = std::string(field);
    } else if (!parseDecimal(field, value)) {
      error = Error{"field " + std::to_string(fieldNumber) + " " + quote(field) + " is not " +
                    (std::is_signed_v<Value> ? "a signed" : "an unsigned") + " integer"};
      return false;
    }
    return true;
  };
  bool ok = take(stat.state) && take(stat.parentPid) && take(stat.processGroup) &&
            take(stat.session) && take(stat.terminal) && take(stat.terminalProcessGroup) &&
            take(stat.flags) && take(stat.minorFaults) && take(stat.childMinorFaults) &&
            take(stat.majorFaults) && take(stat.childMajorFaults) && take(stat.userTime) &&
            take(stat.systemTime) && take(stat.childUserTime) && take(stat.childSystemTime) &&
            take(stat.priority) && take(stat.nice) && take(stat.threads) && take(stat.skipped) &&
            take(stat.startTime) && take(stat.virtualMemory) && take(stat.residentSet);
  if (!ok) return std::unexpected(*error);
  return stat;
}

Result<SystemStat> parseSystemStat(std::string_view text) {
  using Scan = Fields::Scan;
  SystemStat stat;
  Lines lines(text);
  std::string_view line;
  bool tooLong = false;
  while (lines.next(line, tooLong)) {
    Fields fields(line);
    std::string_view name;
    if (!fields.next(name)) continue;
    // The long all-numeric lines pass in one quick sweep when they hold nothing unusual; any
    // doubt goes to the exact reading below, which also words the error.
    if (name == "intr" || (name.starts_with("cpu") && name.size() <= 12 &&
                           (name.size() == 3 || checkPlainUnsigned(name.substr(3)) == 1))) {
      if (checkPlainUnsigned(fields.rest()) == 1) continue;
    }
    uint64_t number = 0;
    std::string_view field;
    Scan scan = fields.nextUnsigned(number, field);
    if (scan == Scan::kEnd) continue;
    auto bad = [&] {
      return fail("line ", std::to_string(lines.number()), " (", quote(name), "): ", quote(field),
                  " is not an unsigned integer");
    };
    if (name == "btime") {
      if (scan != Scan::kNumber) return bad();
      stat.bootTime = number;
    } else if (name == "intr") {
      for (; scan != Scan::kEnd; scan = fields.nextValidUnsigned(field)) {
        if (scan != Scan::kNumber) return bad();
      }
    } else if (name == "ctxt" || name == "processes" || name == "procs_running" ||
               name == "procs_blocked") {
      if (scan != Scan::kNumber) return bad();
    } else if (name == "softirq") {
      // A total and one count per kind of soft interrupt; kernels may add kinds after these.
      constexpr int kCounts = 11;
      for (int i = 0; i < kCounts; ++i) {
        if (i > 0) scan = fields.nextValidUnsigned(field);
        if (scan == Scan::kEnd) {
          return fail("line ", std::to_string(lines.number()),
                      " (\"softirq\"): fewer than 11 numbers");
        }
        if (scan != Scan::kNumber) return bad();
      }
    } else if (name.starts_with("cpu")) {
      int64_t cpu = 0;
      if (name != "cpu" && !parseDecimal(name.substr(3), cpu)) {
        return fail("line ", std::to_string(lines.number()), ": ", quote(name),
                    " does not name a CPU by number");
      }
      // The kernel writes ten times per CPU line; older kernels fewer, newer ones may add more.
      constexpr int kTimes = 10;
      // The times are read as numbers, not only as counts: a fraction or a sign passes.
      for (int i = 0; i < kTimes && scan != Scan::kEnd; ++i) {
        if (i > 0) scan = fields.nextValidUnsigned(field);
        if (scan == Scan::kNotNumber && !isDecimalNumber(field)) {
          return fail("line ", std::to_string(lines.number()), " (", quote(name),
                      "): ", quote(field), " is not a number");
        }
      }
    }
  }
  if (tooLong) return fail(lineTooLong(lines.number()));
  return stat;
}

Result<Limits> parseLimits(std::string_view text) {
  // The names of the limits that the kernel writes, in its order.
  static constexpr std::array<std::string_view, 16> kNames = {
      "Max cpu time",       "Max file size",     "Max data size",         "Max stack size",
      "Max core file size", "Max resident set",  "Max processes",         "Max open files",
      "Max locked memory",  "Max address space", "Max file locks",        "Max pending signals",
      "Max msgqueue size",  "Max nice priority", "Max realtime priority", "Max realtime timeout",
  };
  std::optional<int64_t> maxOpenFiles;
  Lines lines(text);
  std::string_view line;
  bool tooLong = false;
  while (lines.next(line, tooLong)) {
    // Split at runs of two or more spaces into name, soft limit and the rest.
    std::array<std::string_view, 2> fields;
    std::string_view rest = line;
    size_t count = 0;
    for (; count < fields.size(); ++count) {
      size_t run = findDoubleSpace(rest);
      if (run == std::string_view::npos) break;
      fields[count] = rest.substr(0, run);
      rest.remove_prefix(skipSpaces(rest, run + 2));
    }
    if (count < fields.size()) {
      return fail("line ", std::to_string(lines.number()), " ", quote(line),
                  " has fewer than 3 fields");
    }
    const auto& [name, soft] = fields;
    if (std::find(kNames.begin(), kNames.end(), name) == kNames.end()) continue;
    int64_t value = -1;
    if (soft != "unlimited" && !parseDecimal(soft, value)) {
      return fail("line ", std::to_string(lines.number()), " (", quote(name), "): ", quote(soft),
                  " is not a limit");
    }
    if (name == "Max open files") maxOpenFiles = value;
  }
  if (tooLong) return fail(lineTooLong(lines.number()));
  // Every kernel writes the line; without it there is no limit to report, and 0 would be a
  // false one.
  if (!maxOpenFiles) return fail("no \"Max open files\" line");
  return Limits{*maxOpenFiles};
}

Result<std::string_view> readWholeFile(const std::string& path, std::string& buffer) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open ", path, ": ", errnoText(errno));
  // Most /proc files fit one page; the kernel hands them out at most a page or so per read.
  constexpr size_t kInitialSize = 4096;
  if (buffer.size() < kInitialSize) buffer.resize(kInitialSize);
  size_t length = 0;
  for (;;) {
    if (length == buffer.size()) buffer.resize(buffer.size() * 2);
    ssize_t n = ::read(fd, buffer.data() + length, buffer.size() - length);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return fail("read ", path, ": ", errnoText(error));
    }
    if (n == 0) break;
    length += static_cast<size_t>(n);
  }
  ::close(fd);
  return std::string_view(buffer.data(), length);
}

ProcFiles::ProcFiles(std::string_view root, int64_t pid)
    : root_(root),
      processDir_(root_ + "/" + std::to_string(pid)),
      systemStatPath_(root_ + "/stat"),
      pidStatPath_(processDir_ + "/stat"),
      limitsPath_(processDir_ + "/limits"),
      fdDir_(processDir_ + "/fd") {}

bool ProcFiles::rootIsDirectory() const {
  struct stat info {};
  return ::stat(root_.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

namespace {

template <class Record>
Result<Record> readAndParse(const std::string& path, Result<Record> (*parse)(std::string_view)) {
  auto text = readWholeFile(path, threadBuffer());
  if (!text) return std::unexpected(text.error());
  auto record = parse(*text);
  if (!record) return fail(path, ": ", record.error().text);
  return record;
}

}  // namespace

Result<SystemStat> ProcFiles::readSystemStat() const {
  return readAndParse(systemStatPath_, &parseSystemStat);
}

Result<PidStat> ProcFiles::readPidStat() const {
  // Within one gathering the process and the runtime collector both want this file; the first
  // reading serves both, which also makes their figures agree.
  struct Shared {
    uint64_t gathering = 0;
    std::string path;
    Result<PidStat> stat;
  };
  thread_local Shared shared;
  const uint64_t gathering = currentGathering();
  if (gathering != 0 && shared.gathering == gathering && shared.path == pidStatPath_) {
    return shared.stat;
  }
  Result<PidStat> stat = readAndParse(pidStatPath_, &parsePidStat);
  if (gathering != 0) {
    shared.gathering = gathering;
    shared.path = pidStatPath_;
    shared.stat = stat;
  }
  return stat;
}

Result<Limits> ProcFiles::readLimits() const { return readAndParse(limitsPath_, &parseLimits); }

Result<uint64_t> ProcFiles::countOpenFds() const {
  // getdents64 straight into a buffer on the stack: opendir would allocate its own buffer and
  // stat the directory on every scrape.
  const int fd = ::open(fdDir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail("open ", fdDir_, ": ", errnoText(errno));
  alignas(8) char buffer[16384];
  uint64_t count = 0;
  for (;;) {
    const long got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return fail("list ", fdDir_, ": ", errnoText(error));
    }
    if (got == 0) break;
    for (long at = 0; at < got;) {
      // Records have the layout of glibc's dirent64, which is the kernel's linux_dirent64.
      const char* record = buffer + at;
      unsigned short length;
      std::memcpy(&length, record + offsetof(dirent64, d_reclen), sizeof length);
      const std::string_view name(record + offsetof(dirent64, d_name));
      if (name != "." && name != "..") ++count;
      at += length;
    }
  }
  ::close(fd);
  return count;
}

}  // namespace voltkeeper::metrics
