// The poller's behaviour seen on the built service: the fatal line and exit status for each
// way a upsc run can fail, the lookup of a bare name in PATH, what the child is given, and
// the five-second cycle.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_probe.h"
#include "test_files.h"
#include "log/quote.h"

extern char** environ;

namespace voltkeeper {
namespace {

namespace fs = std::filesystem;
using testing::fixture;
using testing::readFile;

using testing::TempDir;
using Clock = std::chrono::steady_clock;

struct ServiceRun {
  int status = -1;      // wait status
  bool killed = false;  // ended by the test at its stop condition or time limit
  std::string err;      // everything written to standard error
};

// Runs the service with "-port 0" and args, the test's environment plus env (NAME=value
// entries replace same-named ones) and working directory cwd. Waits until it exits, until
// stop() holds, or until limit passes; in the last two cases ends it with SIGKILL by pid.
ServiceRun runService(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      std::chrono::milliseconds limit, const std::function<bool()>& stop = {},
                      const fs::path& cwd = {}) {
  ServiceRun run;
  std::vector<std::string> argvText = {VOLTKEEPER_BINARY, "-port", "0"};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText = env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& own : env) replaced = replaced || own.starts_with(name + "=");
    if (!replaced) envText.push_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  if (!cwd.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (spawned != 0) {
    ::close(pipeFds[0]);
    ADD_FAILURE() << "cannot start " << argv[0];
    return run;
  }

  auto deadline = Clock::now() + limit;
  bool open = true;
  for (;;) {
    if (open) {
      pollfd fd{pipeFds[0], POLLIN, 0};
      if (::poll(&fd, 1, 20) > 0) {
        char buffer[4096];
        ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n > 0) run.err.append(buffer, static_cast<size_t>(n));
        if (n == 0) open = false;
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (::waitpid(pid, &run.status, WNOHANG) == pid) break;
    if ((stop && stop()) || Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &run.status, 0);
      run.killed = true;
      break;
    }
  }
  // Whatever the service wrote before it ended is still in the pipe.
  char buffer[4096];
  ssize_t n;
  ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
  while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
    run.err.append(buffer, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  return run;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(ServicePoller, EndsWithOneFatalLineAndStatusOneWhenUpscFails) {
  TempDir dir;
  struct Case {
    std::string upsc;
    std::string message;
  } cases[] = {
      {fixture("missing"), "fork/exec " + fixture("missing") + ": no such file or directory"},
      {fixture("not-executable.sh"),
       "fork/exec " + fixture("not-executable.sh") + ": permission denied"},
      {fixture("not-a-program"), "fork/exec " + fixture("not-a-program") + ": exec format error"},
      {"no-such-upsc", "exec: \"no-such-upsc\": executable file not found in $PATH"},
      {fixture("fail.sh"), "exit status 1"},
      {fixture("exit3.sh"), "exit status 3"},
      {fixture("killed.sh"), "signal: killed"},
      {fixture("terminated.sh"), "signal: terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.upsc);
    ServiceRun run = runService({"-upsc", c.upsc, "-ups", "sim"}, {"PATH=" + dir.path().string()},
                                std::chrono::seconds(10));
    ASSERT_FALSE(run.killed) << run.err;
    ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 1);
    std::vector<std::string> all = lines(run.err);
    ASSERT_FALSE(all.empty());
    // The fatal line is the last one; the start-up lines may come before it or not at all.
    const std::string& fatal = all.back();
    EXPECT_NE(fatal.find(" level=fatal msg=" + quote(c.message) + " source="), std::string::npos)
        << fatal;
    EXPECT_TRUE(run.err.ends_with("\n"));
    for (size_t i = 0; i + 1 < all.size(); ++i) {
      EXPECT_EQ(all[i].find("level=fatal"), std::string::npos) << all[i];
    }
  }
}

TEST(ServicePoller, ReportsACoreDumpOfUpsc) {
  rlimit limit{};
  ::getrlimit(RLIMIT_CORE, &limit);
  if (limit.rlim_max == 0) GTEST_SKIP() << "core files are forbidden here";
  TempDir dir;
  ServiceRun run =
      runService({"-upsc", fixture("coredump.sh")}, {}, std::chrono::seconds(10), {}, dir.path());
  ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
  EXPECT_EQ(WEXITSTATUS(run.status), 1);
  if (run.err.find("msg=\"signal: quit\"") != std::string::npos) {
    GTEST_SKIP() << "the system wrote no core file";
  }
  EXPECT_NE(run.err.find(" level=fatal msg=\"signal: quit (core dumped)\" source="),
            std::string::npos)
      << run.err;
}

// A bare -upsc name found in PATH runs with that name as argv[0], the UPS name as its only
// argument, /dev/null as standard input and no descriptor of the service; the first run
// starts at once and the next one five seconds after it ended.
TEST(ServicePoller, RunsUpscFromPathEveryFiveSeconds) {
  TempDir dir;
  fs::create_directories(dir.path() / "bin");
  fs::create_symlink(probePath(), dir.path() / "bin" / "upsc-probe");
  fs::path record = dir.path() / "record";
  auto runsSoFar = [&] {
    std::string text = readFile(record);
    size_t count = 0;
    for (const auto& line : lines(text)) count += line.starts_with("at ") ? 1 : 0;
    return count;
  };
  auto started = Clock::now();
  ServiceRun run =
      runService({"-upsc", "upsc-probe", "-ups", "sim@127.0.0.1:3493"},
                 {"PATH=" + (dir.path() / "missing").string() + ":" + (dir.path() / "bin").string(),
                  std::string(kProbeRecordVariable) + "=" + record.string()},
                 std::chrono::seconds(15), [&] { return runsSoFar() >= 2; });
  ASSERT_TRUE(run.killed) << "the service ended by itself: " << run.err;

  std::vector<std::string> all = lines(readFile(record));
  ASSERT_GE(all.size(), 10u) << readFile(record);
  // The service passes on only what it inherited from this test: the three standard
  // descriptors and whatever this process leaves inheritable.
  std::string fds = "fds" + inheritableFds();
  ASSERT_TRUE(fds.starts_with("fds 0 1 2")) << fds;
  const std::vector<std::string> want = {"argv upsc-probe", "argv sim@127.0.0.1:3493",
                                         "stdin /dev/null", fds};
  for (size_t r = 0; r < 2; ++r) {
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(r * 5 + 1),
                                       all.begin() + static_cast<long>(r * 5 + 5)),
              want);
  }
  long long first = std::stoll(all[0].substr(3));
  long long second = std::stoll(all[5].substr(3));
  long long startedNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count();
  EXPECT_LT(first - startedNs, 2'000'000'000LL);
  EXPECT_GE(second - first, 5'000'000'000LL);
  EXPECT_LT(second - first, 6'000'000'000LL);
  EXPECT_EQ(run.err.find("level=fatal"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace voltkeeper
