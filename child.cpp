#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "log/quote.h"

extern char** environ;

namespace voltkeeper {

namespace {

using Clock = std::chrono::steady_clock;

// A child that SIGKILL has not ended by then is stuck in the kernel (an uninterruptible sleep);
// it is left unreaped rather than holding the poller any longer.
constexpr auto kReapAfterKill = std::chrono::seconds(2);

// Where no pidfd can be had, the wait for an exit checks this often.
constexpr int kExitCheckMs = 10;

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

// "64 MiB", "1 KiB" or "100 bytes"; "15s" or "1500ms": the limits as the errors name them.
std::string sizeText(std::size_t bytes) {
  if (bytes != 0 && bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes != 0 && bytes % (1 << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::string durationText(std::chrono::milliseconds time) {
  if (time.count() % 1000 == 0) return std::to_string(time.count() / 1000) + "s";
  return std::to_string(time.count()) + "ms";
}

// The milliseconds left until deadline, rounded up so that a wait does not wake just short of
// it; 0 once it has passed.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, 1 << 30));
}

// Makes room in output for more bytes. Capacities come from the sequence limit, limit/2,
// limit/4 and so on: each step at least doubles (which std::string then takes as asked), and
// the last lands on the limit instead of doubling past it, holding half the limit in the old
// buffer while it fills the new one.
void reserveWithin(std::string& output, std::size_t more, std::size_t limit) {
  const std::size_t needed = output.size() + more;
  if (needed <= output.capacity()) return;
  std::size_t capacity = limit;
  while (capacity / 2 >= needed) capacity /= 2;
  output.reserve(capacity);
}

// A descriptor that becomes readable when the process ends (always close-on-exec), or -1.
// Called directly: glibc 2.36 declares its wrapper without C linkage for C++.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }

// The spawned child, the leader of its own process group. Unless it has been reaped or killed,
// the destructor kills the group and reaps the child, so no way out of runChild (a limit, an
// exception) leaves either behind.
class Child {
 public:
  enum class Wait { exited, timedOut, failed };

  // A pidfd lets the wait for the exit sleep until it happens; without one (an old kernel, a
  // system call filter, no descriptor left) the wait checks every kExitCheckMs.
  explicit Child(pid_t pid) : pid_(pid), pidfd_(openPidfd(pid)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!settled_) killAndReap();
  }

  // Reaps the child if it exits before deadline; status() then holds its wait status. failed
  // leaves the error number in error().
  Wait waitUntil(Clock::time_point deadline) {
    for (;;) {
      pid_t done = ::waitpid(pid_, &status_, WNOHANG);
      if (done == pid_) {
        settled_ = true;
        return Wait::exited;
      }
      if (done < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        // Without a child to wait for, its number may belong to another process by now.
        settled_ = errno == ECHILD;
        return Wait::failed;
      }
      int left = remainingMs(deadline);
      if (left == 0) return Wait::timedOut;
      if (pidfd_.get() >= 0) {
        pollfd exit{pidfd_.get(), POLLIN, 0};
        (void)::poll(&exit, 1, left);
      } else {
        (void)::poll(nullptr, 0, std::min(left, kExitCheckMs));
      }
    }
  }

  // Kills the whole group, so that a grandchild holding a pipe goes too, and waits a bounded
  // time for the child. The group outlives an exited leader until it is reaped, so the number
  // names this group and no other.
  void killAndReap() {
    (void)::kill(-pid_, SIGKILL);
    (void)waitUntil(Clock::now() + kReapAfterKill);
    settled_ = true;
  }

  int status() const { return status_; }
  int error() const { return error_; }

 private:
  pid_t pid_;
  Fd pidfd_;
  bool settled_ = false;  // reaped, or killed and waited for
  int status_ = 0;
  int error_ = 0;
};

enum class Drain { ended, tooLong, timedOut };

// Reads both pipes until each reaches its end, keeping standard output and dropping standard
// error. Both are drained together, so a child that fills one pipe never stalls on it while
// the other is being read. Stops early when the output would pass limit bytes or at deadline.
Drain drain(Fd& out, Fd& err, std::string& output, std::size_t limit,
            Clock::time_point deadline) {
  char scratch[65536];
  while (out.get() >= 0 || err.get() >= 0) {
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    int left = remainingMs(deadline);
    if (left == 0) return Drain::timedOut;
    int ready = ::poll(fds, 2, left);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Drain::ended;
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
      if (i != 0) continue;
      const auto got = static_cast<std::size_t>(n);
      if (got > limit - output.size()) return Drain::tooLong;
      reserveWithin(output, got, limit);
      output.append(scratch, got);
    }
  }
  return Drain::ended;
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

Result<std::string> runChild(const std::string& program, const std::string& argument,
                             const ChildLimits& limits) {
  Result<std::string> path = lookPath(program);
  if (!path) return std::unexpected(path.error());
  auto startFailed = [&](int number) { return fail("fork/exec ", *path, ": ", errorText(number)); };
  auto tooLong = [&] { return fail("upsc output exceeds ", sizeText(limits.output)); };
  auto tooSlow = [&] { return fail("upsc did not finish within ", durationText(limits.time)); };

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
  // A group of its own, led by the child, is what a limit kills: the child and everything it
  // started, which may hold the pipes after the child has gone.
  ::posix_spawnattr_setpgroup(setup.attributes(), 0);
  ::posix_spawnattr_setflags(setup.attributes(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::string arg0 = program;
  std::string arg1 = argument;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  const Clock::time_point deadline = Clock::now() + limits.time;
  // glibc reports a failed exec (missing file, no permission, bad format) through the result.
  int spawned =
      ::posix_spawn(&pid, path->c_str(), setup.actions(), setup.attributes(), argv, environ);
  if (spawned != 0) return startFailed(spawned);

  outWrite.reset();
  errWrite.reset();
  Child child(pid);
  std::string output;
  switch (drain(outRead, errRead, output, limits.output, deadline)) {
    case Drain::tooLong:
      child.killAndReap();
      return tooLong();
    case Drain::timedOut:
      child.killAndReap();
      return tooSlow();
    case Drain::ended:
      break;
  }

  switch (child.waitUntil(deadline)) {
    case Child::Wait::timedOut:
      child.killAndReap();
      return tooSlow();
    case Child::Wait::failed:
      return fail("wait: ", errorText(child.error()));
    case Child::Wait::exited:
      break;
  }
  int status = child.status();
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
