// The option parser on argument vectors (the input split at NUL bytes, the first piece the
// program name), against a plain reading of the option rules: the same settings, or the same
// message line followed by the usage text with exit status 2. Parsed settings must also come
// back unchanged when written out again as -ups=... -port=... -upsc=....

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flags.h"
#include "fuzz/check.h"
#include "fuzz/reference.h"

namespace {

using namespace voltkeeper;
using fuzz::printable;

constexpr size_t kMaxInput = 4096;

// A set settings means the arguments should parse; otherwise message holds what should come before
// the usage text, or just its beginning when exactMessage is false.
struct Expected {
  std::optional<Settings> settings;
  std::string message;  // the line before the usage text; empty for a help request
  bool exactMessage = true;
};

// Tells whether quoting leaves the text as it is. Bytes from 0x80 up are refused either way: as
// negative values where char is signed, as values above 0x7e where it is not.
bool plainPrintable(std::string_view text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

// Reads left to right and returns at the first error. A repeated flag overwrites the earlier
// value, and a flag not given leaves the default from Settings.
Expected referenceParse(const std::vector<std::string_view>& args) {
  Settings settings;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // An empty argument, a lone "-" or a word without a dash ends the options without an error,
    // and whatever follows is ignored.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string_view rest = arg.substr(1);
    if (rest[0] == '-') rest.remove_prefix(1);
    // "---x" leaves "-x" and "-=x" leaves "=x"; both are syntax errors, reported with the argument
    // as given.
    if (rest.empty() || rest[0] == '-' || rest[0] == '=') {
      return {std::nullopt, "bad flag syntax: " + std::string(arg)};
    }
    std::string_view name = rest;
    std::optional<std::string_view> value;
    // Only the first '=' separates, so "-ups=a=b" has the value "a=b". "-ups=" has an empty value
    // that is still present, so the next argument is not consumed.
    size_t equals = rest.find('=', 1);
    if (equals != std::string_view::npos) {
      name = rest.substr(0, equals);
      value = rest.substr(equals + 1);
    }
    if (name == "h" || name == "help") return {std::nullopt, ""};
    if (name != "ups" && name != "port" && name != "upsc") {
      return {std::nullopt, "flag provided but not defined: -" + std::string(name)};
    }
    if (!value) {
      if (i + 1 == args.size()) return {std::nullopt, "flag needs an argument: -" + std::string(name)};
      // The next argument is taken even if it looks like a flag: "-ups -port" sets upsArg to
      // "-port".
      value = args[++i];
    }
    if (name == "ups") {
      settings.upsArg = std::string(*value);
    } else if (name == "upsc") {
      settings.upscArg = std::string(*value);
    } else if (std::optional<int64_t> port = fuzz::referenceInteger(*value)) {
      settings.portArg = *port;
    } else {
      // The reason's wording is the parser's own; the quoting is checked where it is plain.
      bool plain = plainPrintable(*value);
      // For -port=abc the text must start with: invalid value "abc" for flag -port. A value that
      // quoting might change leaves only "invalid value " to compare.
      return {std::nullopt,
              "invalid value " + (plain ? "\"" + std::string(*value) + "\"" : std::string()) +
                  (plain ? " for flag -port: " : ""),
              false};
    }
  }
  return {settings, ""};
}

bool sameSettings(const Settings& a, const Settings& b) {
  return a.upsArg == b.upsArg && a.portArg == b.portArg && a.upscArg == b.upscArg;
}

std::string describe(const Settings& s) {
  return "ups=" + printable(s.upsArg) + " port=" + std::to_string(s.portArg) +
         " upsc=" + printable(s.upscArg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return -1;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  // The piece after the last NUL counts too, even when empty, so empty input still gives one
  // argument and args[0] exists.
  while (true) {
    size_t nul = input.find('\0');
    args.push_back(input.substr(0, nul));
    if (nul == std::string_view::npos) break;
    input.remove_prefix(nul + 1);
  }
  std::string shown;
  for (std::string_view arg : args) shown += printable(arg) + " ";

  auto parsed = parseCommandLine(args);
  Expected expected = referenceParse(args);
  if (expected.settings) {
    FUZZ_CHECK(parsed.has_value(), shown + "should parse, gave " +
                                       printable(parsed ? "" : parsed.error().stderrText));
    FUZZ_CHECK(sameSettings(*parsed, *expected.settings),
               shown + "gave " + describe(*parsed) + ", expected " + describe(*expected.settings));

    // Written out again, the settings read back the same.
    std::string ups = "-ups=" + parsed->upsArg;
    std::string port = "--port=" + std::to_string(parsed->portArg);
    std::string upsc = "-upsc=" + parsed->upscArg;
    // The vector holds views, so the three strings must outlive it. The '=' form keeps an empty
    // value, or one starting with a dash, attached to its flag.
    std::vector<std::string_view> again = {args[0], ups, port, upsc};
    auto reparsed = parseCommandLine(again);
    FUZZ_CHECK(reparsed.has_value() && sameSettings(*reparsed, *parsed),
               shown + "settings do not read back: " + describe(*parsed));
    return 0;
  }

  FUZZ_CHECK(!parsed.has_value(), shown + "should fail with " + printable(expected.message) +
                                      ", parsed " + describe(*parsed));
  const CommandLineExit& exit = parsed.error();
  FUZZ_CHECK(exit.status == 2, shown + "exit status " + std::to_string(exit.status));
  std::string usage = usageText(args[0]);
  FUZZ_CHECK(exit.stderrText.ends_with(usage), shown + "no usage text at the end of " +
                                                   printable(exit.stderrText));
  // Relies on the suffix check above: if the text were shorter than the usage, the subtraction
  // would wrap around.
  std::string_view before(exit.stderrText.data(), exit.stderrText.size() - usage.size());
  if (expected.message.empty()) {
    FUZZ_CHECK(before.empty(), shown + "help request wrote " + printable(before));
  } else if (expected.exactMessage) {
    FUZZ_CHECK(before == expected.message + "\n",
               shown + "wrote " + printable(before) + ", expected " + printable(expected.message));
  } else {
    // The first newline must also be the last byte, which holds the parser's reason to a single
    // line.
    FUZZ_CHECK(before.starts_with(expected.message) && before.ends_with("\n") &&
                   before.find('\n') == before.size() - 1,
               shown + "wrote " + printable(before) + ", expected " +
                   printable(expected.message) + "...");
  }
  return 0;
}
