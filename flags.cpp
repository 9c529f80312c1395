#include "flags.h"

#include <array>
#include <limits>
#include <vector>

#include "log/quote.h"

namespace voltkeeper {

namespace {

enum class OptionKind { text, integer };

struct Option {
  std::string_view name;
  OptionKind kind;
  std::string_view help;
};

// In ascending byte order of the names, the order of the usage text.
constexpr std::array<Option, 3> kOptions = {{
    {"port", OptionKind::integer, "port number"},
    {"ups", OptionKind::text, "ups name managed by nut"},
    {"upsc", OptionKind::text, "upsc path"},
}};

const Option* findOption(std::string_view name) {
  for (const Option& option : kOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

std::unexpected<CommandLineExit> failWith(std::string_view message, std::string_view program) {
  std::string text(message);
  text.push_back('\n');
  text.append(usageText(program));
  return std::unexpected(CommandLineExit{std::move(text)});
}

}  // namespace

std::string usageText(std::string_view programName) {
  const Settings defaults;
  std::string text = "Usage of ";
  text.append(programName);
  text.append(":\n");
  for (const Option& option : kOptions) {
    text.append("  -");
    text.append(option.name);
    text.append(option.kind == OptionKind::integer ? " int\n" : " string\n");
    text.append("    \t");
    text.append(option.help);
    text.append(" (default ");
    if (option.name == "port") text.append(std::to_string(defaults.portArg));
    if (option.name == "ups") text.append(quote(defaults.upsArg));
    if (option.name == "upsc") text.append(quote(defaults.upscArg));
    text.append(")\n");
  }
  return text;
}

Result<int64_t> parseInteger(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.size() >= 2 && digits[0] == '0') {
    base = 8;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("invalid syntax");
  for (char c : digits) {
    if (digitValue(c) >= base) return fail("invalid syntax");
  }

  // The magnitude may reach 2^63 for a negative number, one more than the largest positive.
  const uint64_t limit =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  uint64_t magnitude = 0;
  for (char c : digits) {
    const auto digit = static_cast<uint64_t>(digitValue(c));
    if (magnitude > (limit - digit) / static_cast<uint64_t>(base)) {
      return fail("value out of range");
    }
    magnitude = magnitude * static_cast<uint64_t>(base) + digit;
  }
  if (negative) return static_cast<int64_t>(0 - magnitude);
  return static_cast<int64_t>(magnitude);
}

std::expected<Settings, CommandLineExit> parseCommandLine(std::span<const std::string_view> args) {
  const std::string_view program = args.empty() ? std::string_view() : args[0];
  Settings settings;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string_view rest = arg.substr(arg[1] == '-' ? 2 : 1);
    if (rest[0] == '-' || rest[0] == '=') {
      return failWith("bad flag syntax: " + std::string(arg), program);
    }

    std::string_view name = rest;
    std::string_view value;
    bool hasValue = false;
    if (const std::size_t equals = rest.find('='); equals != std::string_view::npos) {
      name = rest.substr(0, equals);
      value = rest.substr(equals + 1);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      return std::unexpected(CommandLineExit{usageText(program)});
    }
    const Option* option = findOption(name);
    if (option == nullptr) {
      return failWith("flag provided but not defined: -" + std::string(name), program);
    }
    if (!hasValue) {
      if (i + 1 == args.size()) {
        return failWith("flag needs an argument: -" + std::string(name), program);
      }
      value = args[++i];
    }

    if (option->name == "port") {
      Result<int64_t> port = parseInteger(value);
      if (!port) {
        return failWith("invalid value " + quote(value) + " for flag -" + std::string(name) + ": " +
                            port.error().text,
                        program);
      }
      settings.portArg = *port;
    } else if (option->name == "ups") {
      settings.upsArg = std::string(value);
    } else {
      settings.upscArg = std::string(value);
    }
  }
  return settings;
}

std::expected<Settings, CommandLineExit> parseCommandLine(int argc, const char* const* argv) {
  std::vector<std::string_view> args;
  args.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return parseCommandLine(args);
}

}  // namespace voltkeeper
