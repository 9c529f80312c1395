#pragma once
// The command-line options and their parser.

#include <cstdint>
#include <string>

namespace voltkeeper {

struct Settings {
  std::string upsArg = "none";
  int64_t portArg = 8100;
  std::string upscArg = "/bin/upsc";
};

}  // namespace voltkeeper
