// Placeholder until the layouts land.
#include "log/logger.h"

#include <unistd.h>

#include <charconv>

namespace voltkeeper::logdetail {

void appendOperand(std::string& out, std::string_view text) { out.append(text); }
void appendOperand(std::string& out, long long number) { out.append(std::to_string(number)); }

void writeInfo(std::string_view message, const std::source_location&) {
  std::string line = "level=info msg=\"" + std::string(message) + "\"\n";
  (void)!::write(2, line.data(), line.size());
}

void writeFatal(std::string_view message, const std::source_location&) {
  std::string line = "level=fatal msg=\"" + std::string(message) + "\"\n";
  (void)!::write(2, line.data(), line.size());
  ::_exit(1);
}

}  // namespace voltkeeper::logdetail
