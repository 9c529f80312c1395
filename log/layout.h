#pragma once
// The bytes of one log line: the levels, the plain key=value layout, the coloured terminal
// layout, value rendering, the time stamp and the source field. Pure functions, any thread.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

namespace voltkeeper::logdetail {

enum class Level { panic, fatal, error, warning, info, debug, trace };

// Records whose level ranks above this (debug, trace) are dropped.
inline constexpr int kMinimumRank = 4;

int levelRank(Level level);
std::string_view levelWord(Level level);  // "info"
std::string_view levelTag(Level level);   // "INFO"
int levelColour(Level level);             // ECMA-48 foreground colour, 36 for info

// One record as the layouts see it. The time is broken down in the local zone, whose offset
// from UTC is utcOffsetSeconds; elapsedSeconds counts from the logger's start instant.
struct Record {
  Level level;
  std::string_view message;
  std::string_view source;
  std::tm localTime;
  long utcOffsetSeconds;
  int64_t elapsedSeconds;
};

// Appends "time=... level=... msg=... source=...\n"; msg is left out when the message is empty.
void appendPlain(std::string& out, const Record& record);

// Appends the coloured line: tag, elapsed seconds, the message filled to 44 characters and the
// source field, ending in "\n".
void appendColoured(std::string& out, const Record& record);

// Appends text bare when it is empty or made only of ASCII letters, digits and -._/@^+, else in
// double quotes with escapes (U+007F as \u007f).
void appendValue(std::string& out, std::string_view text);

// Appends value in decimal, zero-padded to at least width digits after any minus sign.
void appendPadded(std::string& out, long long value, std::size_t width = 0);

// Appends the RFC 3339 date-time with whole seconds: 2019-06-01T09:30:00+02:00, or ...Z when
// the offset is zero. Offsets are written in whole minutes.
void appendTimestamp(std::string& out, const std::tm& localTime, long utcOffsetSeconds);

// Returns the base name of the calling file, ":" and the line, e.g. "main.cpp:42"; "<???>:1"
// when the file is unknown.
std::string sourceField(const std::source_location& where);

// Room for any source field: a base name of at most NAME_MAX (255) bytes, ":" and a line.
inline constexpr std::size_t kSourceFieldSize = 255 + 1 + 10;

// The same field written into buffer (cut to its size, which kSourceFieldSize never is) and
// returned as a view of it: the fatal path's, which must not allocate.
std::string_view sourceField(const std::source_location& where, std::span<char> buffer);

}  // namespace voltkeeper::logdetail
