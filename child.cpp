#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "log/quote.h"

extern char** environ;

namespace voltkeeper {

namespace {

// The system's description of an error number with its first letter in lower case, as the
// messages write it: "no such file or directory", "remote I/O error".
std::string errorText(int number) {
  const char* text = ::strerrordesc_np(number);
  std::string out = text != nullptr ? text : "errno " + std::to_string(number);
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z')
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

std::string signalText(int number) {
  const char* text = ::sigdescr_np(number);
  std::string out = text != nullptr ? text : "signal " + std::to_string(number);
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z')
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  return !S_ISDIR(info.st_mode) && (info.st_mode & 0111) != 0;
}

// Closes the descriptor when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void adopt(int fd) {
    reset();
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A close-on-exec pipe whose ends are both above the standard descriptors, so that the
// child's dup2 onto 0, 1 or 2 always makes a fresh copy (a dup2 of a descriptor onto itself
// would keep close-on-exec set). Returns 0 or an error number.
int makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  readEnd.adopt(fds[0]);
  writeEnd.adopt(fds[1]);
  for (Fd* end : {&readEnd, &writeEnd}) {
    if (end->get() > 2) continue;
    int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return errno;
    end->adopt(moved);
  }
  return 0;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    ::posix_spawnattr_destroy(&attributes_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// Reads both pipes until each reaches its end, keeping standard output and dropping standard
// error. Both are drained together, so a child that fills one pipe never stalls on it while
// the other is being read.
void drain(Fd& out, Fd& err, std::string& output) {
  char scratch[65536];
  while (out.get() >= 0 || err.get() >= 0) {
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      Fd& fd = i == 0 ? out : err;
      ssize_t n = ::read(fd.get(), scratch, sizeof scratch);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fd.reset();
        continue;
      }
      if (i == 0) output.append(scratch, static_cast<size_t>(n));
    }
  }
}

}  // namespace

Result<std::string> lookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  // An unset or empty PATH lists no directory; an empty entry inside it is the current one.
  const char* path = std::getenv("PATH");
  if (path != nullptr && *path != '\0') {
    std::string_view entries = path;
    for (;;) {
      size_t colon = entries.find(':');
      std::string_view dir = entries.substr(0, colon);
      std::string candidate = dir.empty() ? program : std::string(dir) + "/" + program;
      if (isExecutableFile(candidate)) return candidate;
      if (colon == std::string_view::npos) break;
      entries.remove_prefix(colon + 1);
    }
  }
  return fail("exec: ", quote(program), ": executable file not found in $PATH");
}

Result<std::string> runChild(const std::string& program, const std::string& argument) {
  Result<std::string> path = lookPath(program);
  if (!path) return std::unexpected(path.error());
  auto startFailed = [&](int number) { return fail("fork/exec ", *path, ": ", errorText(number)); };

  Fd outRead, outWrite, errRead, errWrite;
  if (int e = makePipe(outRead, outWrite); e != 0) return startFailed(e);
  if (int e = makePipe(errRead, errWrite); e != 0) return startFailed(e);

  SpawnSetup setup;
  ::posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(setup.actions(), outWrite.get(), 1);
  ::posix_spawn_file_actions_adddup2(setup.actions(), errWrite.get(), 2);
  // The child starts with no blocked signals, whatever the spawning thread blocks.
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(setup.attributes(), &none);
  ::posix_spawnattr_setflags(setup.attributes(), POSIX_SPAWN_SETSIGMASK);

  std::string arg0 = program;
  std::string arg1 = argument;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  // glibc reports a failed exec (missing file, no permission, bad format) through the result.
  int spawned =
      ::posix_spawn(&pid, path->c_str(), setup.actions(), setup.attributes(), argv, environ);
  if (spawned != 0) return startFailed(spawned);

  outWrite.reset();
  errWrite.reset();
  std::string output;
  drain(outRead, errRead, output);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail("wait: ", errorText(errno));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return fail(text);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return fail("exit status ", std::to_string(WEXITSTATUS(status)));
  }
  return output;
}

}  // namespace voltkeeper
