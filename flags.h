#pragma once
// The command-line options and their parser. Parsing is a pure function: it returns either the
// settings or what the process must write to standard error and the status it exits with.
//
//   auto parsed = parseCommandLine(argc, argv);
//   if (!parsed) { write(2, parsed.error().stderrText ...); _exit(parsed.error().status); }

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "metrics/result.h"

namespace voltkeeper {

struct Settings {
  std::string upsArg = "none";
  int64_t portArg = 8100;
  std::string upscArg = "/bin/upsc";
};

// A help request or a command-line error: the text for standard error (a message line, if any,
// then the usage text) and the exit status, always 2.
struct CommandLineExit {
  std::string stderrText;
  int status = 2;
};

// Parses args, whose first element is the program name as invoked (it names the program in the
// usage text). Parsing stops at "--", at a lone "-" and at the first argument that is not an
// option; everything after it is ignored.
[[nodiscard]] std::expected<Settings, CommandLineExit> parseCommandLine(
    std::span<const std::string_view> args);
[[nodiscard]] std::expected<Settings, CommandLineExit> parseCommandLine(int argc,
                                                                        const char* const* argv);

// The usage text: "Usage of <program>:" and two lines for each option, in name order.
std::string usageText(std::string_view programName);

// Reads a signed 64-bit integer: optional sign, then hexadecimal after 0x or 0X, octal after a
// leading 0, else decimal, with nothing after the digits. Fails with "invalid syntax" or
// "value out of range".
[[nodiscard]] Result<int64_t> parseInteger(std::string_view text);

}  // namespace voltkeeper
