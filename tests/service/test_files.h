#pragma once
// Files for the poller and child tests: the fake upsc fixtures, whole-file reads and a
// temporary directory removed with its contents.

#include <stdlib.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace voltkeeper::testing {

inline std::string fixture(const std::string& name) {
  return std::string(VOLTKEEPER_FIXTURES) + "/upsc/" + name;
}

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "voltkeeper") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // A file with the given mode; an executable one answers with its own name as the status.
  std::filesystem::path file(const std::string& relative, mode_t mode) const {
    std::filesystem::path p = path_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\necho \"ups.status: " << relative << "\"\n";
    std::filesystem::permissions(p, static_cast<std::filesystem::perms>(mode));
    return p;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace voltkeeper::testing
