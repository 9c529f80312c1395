#pragma once
// A stand-in upsc for the tests: the test executable itself, run with kProbeRecordVariable set
// in its environment, appends what it was started with to the file that variable names and
// prints kProbeOutput, before any test code runs. Shell scripts cannot show their argv[0].
//
// The record, one item a line: "at" and the monotonic clock in nanoseconds, "argv" and each
// argument, "stdin" and what descriptor 0 refers to, "fds" and the open descriptors.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace voltkeeper {

inline constexpr const char* kProbeRecordVariable = "VOLTKEEPER_PROBE_RECORD";
inline constexpr const char* kProbeOutput = "ups.load: 17\nups.status: OB\n";

// The descriptors open in this process without close-on-exec, each preceded by a space.
inline std::string inheritableFds(int skip = -1) {
  std::string out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return "?";
  int own = ::dirfd(dir);
  std::string numbers[256];
  int count = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd == own || fd == skip || count == 256) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
    numbers[count++] = entry->d_name;
  }
  ::closedir(dir);
  // readdir order is not promised; sort the few numbers numerically.
  for (int i = 1; i < count; ++i) {
    for (int j = i; j > 0 && std::atoi(numbers[j].c_str()) < std::atoi(numbers[j - 1].c_str());
         --j) {
      std::swap(numbers[j], numbers[j - 1]);
    }
  }
  for (int i = 0; i < count; ++i) out += " " + numbers[i];
  return out;
}

inline bool runProbeIfAsked(int argc, char** argv) {
  const char* record = std::getenv(kProbeRecordVariable);
  if (record == nullptr) return false;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  std::string text = "at " + std::to_string(now.tv_sec * 1000000000LL + now.tv_nsec) + "\n";
  for (int i = 0; i < argc; ++i) text += std::string("argv ") + argv[i] + "\n";
  char target[4096];
  ssize_t n = ::readlink("/proc/self/fd/0", target, sizeof target - 1);
  text += "stdin " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0) + "\n";
  int fd = ::open(record, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  text += "fds" + inheritableFds(fd) + "\n";
  if (fd >= 0) {
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
  }
  std::string output = kProbeOutput;
  (void)!::write(1, output.data(), output.size());
  ::_exit(0);
}

// Reads the argument vector from /proc, as this runs before main.
inline bool readArgsAndProbe() {
  std::string cmdline;
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
    cmdline.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  std::string args[16];
  char* argv[16];
  int argc = 0;
  size_t start = 0;
  while (start < cmdline.size() && argc < 16) {
    size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    args[argc] = cmdline.substr(start, end - start);
    argv[argc] = args[argc].data();
    ++argc;
    start = end + 1;
  }
  return runProbeIfAsked(argc, argv);
}

inline const bool probeRanBeforeMain = readArgsAndProbe();

// The path of the probe: the running test executable.
inline std::string probePath() {
  char target[4096];
  ssize_t n = ::readlink("/proc/self/exe", target, sizeof target - 1);
  return std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace voltkeeper
