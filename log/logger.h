#pragma once
// The process logger: one line per record on standard error, in the plain key=value layout or,
// when standard error is a terminal, the coloured one. Any thread may log.
//
//   logInfoLine("Starting Voltkeeper on ups", upsArg);   // operands joined by one space
//   logFatal(error.text);                                 // writes, then _exit(1)

#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

namespace voltkeeper {

// Creates the process logger and takes its start instant, from which the coloured layout counts
// elapsed seconds. Main calls it while preparing; a record logged earlier creates it then.
void initProcessLogger();

namespace logdetail {
void writeInfo(std::string_view message, const std::source_location& where);
[[noreturn]] void writeFatal(std::string_view message, const std::source_location& where);
void appendOperand(std::string& out, std::string_view text);
void appendOperand(std::string& out, long long number);
void appendOperand(std::string& out, unsigned long long number);
void appendOperand(std::string& out, bool value);
inline void appendOperand(std::string& out, const char* text) {
  appendOperand(out, std::string_view(text));
}
inline void appendOperand(std::string& out, const std::string& text) {
  appendOperand(out, std::string_view(text));
}
template <class Integer>
requires(std::is_integral_v<Integer> &&
         !std::is_same_v<Integer, bool>) void appendOperand(std::string& out, Integer number) {
  if constexpr (std::is_signed_v<Integer>) {
    appendOperand(out, static_cast<long long>(number));
  } else {
    appendOperand(out, static_cast<unsigned long long>(number));
  }
}
}  // namespace logdetail

// Writes one info record whose message is the operands in their text form (texts unchanged,
// integers in decimal) joined by single spaces. The calling site is captured through the
// deduction guide below.
template <class... Operands>
struct logInfoLine {
  explicit logInfoLine(const Operands&... operands,
                       const std::source_location& where = std::source_location::current()) {
    std::string message;
    bool first = true;
    ((message.append(first ? "" : " "), first = false, logdetail::appendOperand(message, operands)),
     ...);
    logdetail::writeInfo(message, where);
  }
};
template <class... Operands>
logInfoLine(const Operands&...) -> logInfoLine<Operands...>;

// Writes one fatal record with the message and ends the process with exit status 1, even when
// the line could not be written. Nothing else runs after the write: no destructors, no atexit.
[[noreturn]] inline void logFatal(
    std::string_view message, const std::source_location& where = std::source_location::current()) {
  logdetail::writeFatal(message, where);
}

}  // namespace voltkeeper
