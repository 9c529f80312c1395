// The built service as a process: usage and exit statuses, the start-up lines on a pipe and on a
// terminal, a failed listen, and a standard error that is closed or refuses writes. The poller
// runs a stand-in upsc that succeeds without output; every wait is bounded and every child is
// killed by its pid.
//
// g++ 12 reports std::regex's internals as maybe-uninitialized at -O2 with sanitizers (a false
// positive inside libstdc++); it must be silenced before any standard header is seen.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

const std::string kBinary = VOLTKEEPER_BINARY;
const std::string kSilentUpsc = VOLTKEEPER_FIXTURES "/startup/upsc-silent";

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) read = fds[0], write = fds[1];
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

class Child {
 public:
  // Starts the service with argv (argv[0] is the name it is invoked as), standard input from
  // /dev/null and the given descriptors as standard output and error. env entries are added
  // to, or replace, this process's environment.
  Child(const std::vector<std::string>& argv, int stdoutFd, int stderrFd,
        const std::vector<std::string>& env = {}) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const auto sameName = [&](const std::string& override) {
        return entry.substr(0, entry.find('=')) == override.substr(0, override.find('='));
      };
      if (std::none_of(env.begin(), env.end(), sameName)) environment.push_back(entry);
    }
    environment.insert(environment.end(), env.begin(), env.end());

    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (::posix_spawn(&pid_, kBinary.c_str(), &actions, &attributes, args.data(), envp.data()) !=
        0) {
      pid_ = -1;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }

  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }

  // The wait status once the process has ended; nothing if it is still running at the deadline.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        return status;
      }
      if (done < 0 || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
};

// Reads from fd until it has `lines` line feeds, the end of the stream, or ten seconds passed.
std::string readLines(int fd, std::size_t lines = SIZE_MAX) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) < lines &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;  // end of stream; EIO on a terminal whose other side has closed
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

const std::string kUsage =
    "Usage of vk-under-test:\n"
    "  -port int\n"
    "    \tport number (default 8100)\n"
    "  -ups string\n"
    "    \tups name managed by nut (default \"none\")\n"
    "  -upsc string\n"
    "    \tupsc path (default \"/bin/upsc\")\n";

const char kPlainTime[] = "time=\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}";

TEST(Startup, AnswersHelpAndCommandLineErrorsWithStatusTwo) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-h"}, ""},
      {{"--help"}, ""},
      {{"-port", "81O0"}, "invalid value \"81O0\" for flag -port: invalid syntax\n"},
      {{"-x=1"}, "flag provided but not defined: -x\n"},
      {{"-ups", "u", "-port"}, "flag needs an argument: -port\n"},
      {{"---port=1"}, "bad flag syntax: ---port=1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv = {"vk-under-test"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Pipe out;
    Pipe err;
    Child child(argv, out.write, err.write);
    ASSERT_TRUE(child.started());
    out.closeWrite();
    err.closeWrite();
    EXPECT_EQ(readLines(err.read), c.message + kUsage);
    EXPECT_EQ(readLines(out.read), "");
    const std::optional<int> status = child.wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << *status;
  }
}

TEST(Startup, WritesTheTwoStartUpLinesInThePlainLayout) {
  const struct {
    const char* zone;
    std::vector<std::string> args;
    std::string zoneSuffix;  // regex
    std::string message;     // regex
  } cases[] = {
      {"TZ=UTC0", {"-ups", "myups"}, "Z", "Starting Voltkeeper on ups myups"},
      {"TZ=XYZ-05:30", {"-ups=my ups"}, "\\+05:30", "Starting Voltkeeper on ups my ups"},
      {"TZ=XYZ+03", {"-ups="}, "-03:00", "Starting Voltkeeper on ups "},
      {"TZ=UTC0",
       {"-ups", "q\"b\\s\nl"},
       "Z",
       "Starting Voltkeeper on ups q\\\\\"b\\\\\\\\s\\\\nl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    std::vector<std::string> argv = {"voltkeeper", "-upsc", kSilentUpsc, "-port", "0"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Pipe err;
    Child child(argv, err.write, err.write, {c.zone});
    ASSERT_TRUE(child.started());
    err.closeWrite();
    const std::vector<std::string> lines = splitLines(readLines(err.read, 2));
    ASSERT_GE(lines.size(), 2u);
    const std::string source = " source=\"main\\.cpp:[0-9]+\"";
    EXPECT_TRUE(std::regex_match(
        lines[0],
        std::regex(kPlainTime + c.zoneSuffix + "\" level=info msg=\"" + c.message + "\"" + source)))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(kPlainTime + c.zoneSuffix +
                                                      "\" level=info msg=\"Voltkeeper started "
                                                      "on port 0\"" +
                                                      source)))
        << lines[1];
  }
}

TEST(Startup, WritesTheColouredLayoutOnATerminal) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios raw;
  ASSERT_EQ(::tcgetattr(slave, &raw), 0);
  ::cfmakeraw(&raw);  // the bytes read are the bytes written, without CR insertion
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);
  {
    Child child({"voltkeeper", "-upsc", kSilentUpsc, "-port", "0"}, slave, slave);
    ASSERT_TRUE(child.started());
    ::close(slave);
    const std::vector<std::string> lines = splitLines(readLines(master, 2));
    ASSERT_GE(lines.size(), 2u);
    const std::string info = "\x1b\\[36mINFO\x1b\\[0m\\[[0-9]{4}\\] ";
    const std::string source = "  \x1b\\[36msource\x1b\\[0m=\"main\\.cpp:[0-9]+\"";
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(info + "Starting Voltkeeper on ups none {13}" + source)))
        << lines[0];
    EXPECT_TRUE(
        std::regex_match(lines[1], std::regex(info + "Voltkeeper started on port 0 {16}" + source)))
        << lines[1];
  }
  ::close(master);
}

TEST(Startup, AFailedListenIsOneFatalLineAndStatusOne) {
  // A port held by this test: the service's bind on every address collides with it.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string takenPort = std::to_string(ntohs(address.sin_port));

  for (const std::string& port : {std::string("-1"), takenPort}) {
    SCOPED_TRACE(port);
    Pipe err;
    Child child({"voltkeeper", "-upsc", kSilentUpsc, "-port", port}, err.write, err.write,
                {"TZ=UTC0"});
    ASSERT_TRUE(child.started());
    err.closeWrite();
    const std::vector<std::string> lines = splitLines(readLines(err.read));
    const std::optional<int> status = child.wait(10s);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[1].find("msg=\"Voltkeeper started on port " + port + "\""), std::string::npos);
    EXPECT_TRUE(std::regex_match(
        lines[2], std::regex(std::string(kPlainTime) + "Z\" level=fatal msg=\"[^\"]*:" + port +
                             "[^\"]*\" source=\"main\\.cpp:[0-9]+\"")))
        << lines[2];
  }
  ::close(holder);
}

TEST(Startup, DiesByBrokenPipeWhenTheLogReaderHasGone) {
  Pipe err;
  err.closeRead();
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  Child child({"voltkeeper", "-upsc", kSilentUpsc, "-port", "0"}, devNull, err.write);
  ASSERT_TRUE(child.started());
  ::close(devNull);
  err.closeWrite();
  const std::optional<int> status = child.wait(10s);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGPIPE) << *status;
}

TEST(Startup, StandardErrorRefusingWritesStillEndsWithTheFatalStatus) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  // Both fatal paths are open: the poller cannot run a missing program and the server cannot
  // listen on port -1. Whichever comes first ends the process, its line unwritten.
  Child child({"voltkeeper", "-upsc", "/nonexistent/upsc", "-port", "-1"}, full, full);
  ASSERT_TRUE(child.started());
  ::close(full);
  const std::optional<int> status = child.wait(10s);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
}

}  // namespace
