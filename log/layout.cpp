#include "log/layout.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>

#include "log/utf8.h"

namespace voltkeeper::logdetail {

namespace {

struct LevelInfo {
  std::string_view word;
  std::string_view tag;
  int colour;
};

constexpr std::array<LevelInfo, 7> kLevels = {{
    {"panic", "PANI", 31},
    {"fatal", "FATA", 31},
    {"error", "ERRO", 31},
    {"warning", "WARN", 33},
    {"info", "INFO", 36},
    {"debug", "DEBU", 37},
    {"trace", "TRAC", 37},
}};

// The coloured layout pads messages to this many characters so that fields line up.
constexpr std::size_t kMessageWidth = 44;

const LevelInfo& info(Level level) { return kLevels[static_cast<std::size_t>(level)]; }

bool isBareChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

}  // namespace

void appendPadded(std::string& out, long long value, std::size_t width) {
  auto magnitude = static_cast<unsigned long long>(value);
  if (value < 0) {
    out.push_back('-');
    magnitude = 0 - magnitude;
  }
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, magnitude);
  const auto length = static_cast<std::size_t>(end - digits);
  if (length < width) out.append(width - length, '0');
  out.append(digits, length);
}

namespace {

void appendColour(std::string& out, int colour) {
  out.append("\x1b[");
  appendPadded(out, colour, 1);
  out.push_back('m');
}

}  // namespace

int levelRank(Level level) { return static_cast<int>(level); }
std::string_view levelWord(Level level) { return info(level).word; }
std::string_view levelTag(Level level) { return info(level).tag; }
int levelColour(Level level) { return info(level).colour; }

void appendValue(std::string& out, std::string_view text) {
  bool bare = true;
  for (char c : text) bare = bare && isBareChar(c);
  if (bare) {
    out.append(text);
    return;
  }
  out.push_back('"');
  appendEscaped(out, text, /*delAsHex=*/false);
  out.push_back('"');
}

void appendTimestamp(std::string& out, const std::tm& t, long utcOffsetSeconds) {
  appendPadded(out, t.tm_year + 1900LL, 4);
  out.push_back('-');
  appendPadded(out, t.tm_mon + 1, 2);
  out.push_back('-');
  appendPadded(out, t.tm_mday, 2);
  out.push_back('T');
  appendPadded(out, t.tm_hour, 2);
  out.push_back(':');
  appendPadded(out, t.tm_min, 2);
  out.push_back(':');
  appendPadded(out, t.tm_sec, 2);
  if (utcOffsetSeconds == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(utcOffsetSeconds < 0 ? '-' : '+');
  const long minutes = std::labs(utcOffsetSeconds) / 60;
  appendPadded(out, minutes / 60, 2);
  out.push_back(':');
  appendPadded(out, minutes % 60, 2);
}

std::string_view sourceField(const std::source_location& where, std::span<char> buffer) {
  const char* file = where.file_name();
  std::string_view name = "<?\?\?>";  // escaped: "??>" would be a trigraph
  std::uint_least32_t line = 1;
  if (file != nullptr && *file != '\0') {
    name = file;
    const std::size_t slash = name.rfind('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    line = where.line();
  }
  char digits[16];
  digits[0] = ':';
  const auto [end, ec] = std::to_chars(digits + 1, digits + sizeof digits, line);
  const std::string_view number(digits, static_cast<std::size_t>(end - digits));
  std::size_t size = 0;
  for (std::string_view part : {name, number}) {
    const std::size_t n = std::min(part.size(), buffer.size() - size);
    part.copy(buffer.data() + size, n);
    size += n;
  }
  return std::string_view(buffer.data(), size);
}

std::string sourceField(const std::source_location& where) {
  char buffer[kSourceFieldSize];
  return std::string(sourceField(where, buffer));
}

void appendPlain(std::string& out, const Record& record) {
  // The time stamp holds ':', so it is always quoted, and nothing in it needs an escape; it goes
  // straight into the line, with no string of its own to allocate.
  out.append("time=\"");
  appendTimestamp(out, record.localTime, record.utcOffsetSeconds);
  out.push_back('"');
  out.append(" level=");
  appendValue(out, levelWord(record.level));
  if (!record.message.empty()) {
    out.append(" msg=");
    appendValue(out, record.message);
  }
  out.append(" source=");
  appendValue(out, record.source);
  out.push_back('\n');
}

void appendColoured(std::string& out, const Record& record) {
  const int colour = levelColour(record.level);
  appendColour(out, colour);
  out.append(levelTag(record.level));
  out.append("\x1b[0m[");
  appendPadded(out, record.elapsedSeconds, 4);
  out.append("] ");
  std::string_view message = record.message;
  if (message.ends_with('\n')) message.remove_suffix(1);
  out.append(message);
  const std::size_t count = codePointCount(message);
  if (count < kMessageWidth) out.append(kMessageWidth - count, ' ');
  out.push_back(' ');
  out.push_back(' ');
  appendColour(out, colour);
  out.append("source\x1b[0m=");
  appendValue(out, record.source);
  out.push_back('\n');
}

}  // namespace voltkeeper::logdetail
