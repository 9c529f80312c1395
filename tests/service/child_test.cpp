#include "child.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_probe.h"
#include "test_files.h"

namespace voltkeeper {
namespace {

namespace fs = std::filesystem;
using testing::fixture;
using testing::readFile;

using testing::TempDir;

// Sets an environment variable for the test's duration.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(RunChild, CapturesStandardOutputWholeAndDropsStandardError) {
  Result<std::string> out = runChild(fixture("ok.sh"), "sim");
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(*out, readFile(fixture("real.txt")));

  // Both pipes full at once: a reader of one pipe only would stall here.
  out = runChild(fixture("flood.sh"), "");
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(out->size(), 3000000u);
  EXPECT_EQ(out->find_first_not_of('o'), std::string::npos);
}

TEST(RunChild, ReportsEachFailureInItsWords) {
  TempDir dir;
  ScopedEnv path("PATH", dir.path().string());
  struct Case {
    std::string program;
    std::string error;
  } cases[] = {
      {fixture("missing"), "fork/exec " + fixture("missing") + ": no such file or directory"},
      {fixture("not-executable.sh"),
       "fork/exec " + fixture("not-executable.sh") + ": permission denied"},
      {fixture("not-a-program"), "fork/exec " + fixture("not-a-program") + ": exec format error"},
      {fixture(""), "fork/exec " + fixture("") + ": permission denied"},
      {fixture("fail.sh"), "exit status 1"},
      {fixture("exit3.sh"), "exit status 3"},
      {fixture("killed.sh"), "signal: killed"},
      {fixture("terminated.sh"), "signal: terminated"},
      {"upsc", "exec: \"upsc\": executable file not found in $PATH"},
      {"", "exec: \"\": executable file not found in $PATH"},
      {"up\"sc", "exec: \"up\\\"sc\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    Result<std::string> out = runChild(c.program, "sim");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text, c.error);
  }
}

TEST(RunChild, ReportsACoreDump) {
  rlimit limit{};
  ::getrlimit(RLIMIT_CORE, &limit);
  if (limit.rlim_max == 0) GTEST_SKIP() << "core files are forbidden here";
  // The core file, if the system writes one into the working directory, goes to a scratch one.
  TempDir dir;
  fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  Result<std::string> out = runChild(fixture("coredump.sh"), "sim");
  fs::current_path(previous);
  ASSERT_FALSE(out);
  if (out.error().text == "signal: quit") GTEST_SKIP() << "the system wrote no core file";
  EXPECT_EQ(out.error().text, "signal: quit (core dumped)");
}

TEST(RunChild, PassesArgumentsStandardInputAndOnlyTheStandardDescriptors) {
  TempDir dir;
  fs::path record = dir.path() / "record";
  ScopedEnv probe(kProbeRecordVariable, record.string());
  // The child holds the three standard descriptors and whatever this process left
  // inheritable itself, but none of the runner's pipes.
  std::string fds = "fds" + inheritableFds();
  ASSERT_TRUE(fds.starts_with("fds 0 1 2")) << fds;
  for (const std::string& argument : {std::string("sim@127.0.0.1:3493"), std::string()}) {
    SCOPED_TRACE("argument \"" + argument + "\"");
    fs::remove(record);
    Result<std::string> out = runChild(probePath(), argument);
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(*out, kProbeOutput);
    std::string text = readFile(record);
    ASSERT_TRUE(text.starts_with("at ")) << text;
    text.erase(0, text.find('\n') + 1);
    EXPECT_EQ(text,
              "argv " + probePath() + "\nargv " + argument + "\nstdin /dev/null\n" + fds + "\n");
  }
}

// The pid a fixture recorded in dir under name, or -1.
pid_t recordedPid(const fs::path& dir, const std::string& name) {
  std::string text = readFile(dir / name);
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// Whether pid is gone: killed or ended, and reaped.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(RunChild, KeepsTheOutputWithinItsLimit) {
  constexpr std::size_t kMiB = 1 << 20;
  struct Case {
    const char* label;
    std::string script;
    std::string argument;  // a byte count, or empty for a scratch directory
    ChildLimits limits;
    std::size_t wantSize;  // when the run succeeds
    std::string error;     // else
  } cases[] = {
      {"exactly the limit", "bytes.sh", std::to_string(kMiB), {.output = kMiB}, kMiB, ""},
      {"one byte more", "bytes.sh", std::to_string(kMiB + 1), {.output = kMiB}, 0,
       "upsc output exceeds 1 MiB"},
      {"exactly an odd limit", "bytes.sh", "100000", {.output = 100000}, 100000, ""},
      {"one byte past an odd limit", "bytes.sh", "100001", {.output = 100000}, 0,
       "upsc output exceeds 100000 bytes"},
      {"writing without end", "endless.sh", "", {.output = kMiB}, 0, "upsc output exceeds 1 MiB"},
      {"writing without end, the service's limit", "endless.sh", "", {}, 0,
       "upsc output exceeds 64 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    Result<std::string> out =
        runChild(fixture(c.script), c.argument.empty() ? dir.path().string() : c.argument,
                 c.limits);
    if (c.error.empty()) {
      ASSERT_TRUE(out) << out.error().text;
      EXPECT_EQ(out->size(), c.wantSize);
      EXPECT_EQ(out->find_first_not_of('o'), std::string::npos);
      // Grown in steps that land on the limit, not doubled past it.
      EXPECT_LE(out->capacity(), c.limits.output);
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text, c.error);
    if (c.argument.empty()) {
      pid_t pid = recordedPid(dir.path(), "pid");
      ASSERT_GT(pid, 0);
      EXPECT_TRUE(gone(pid)) << "pid " << pid;
    }
  }
}

TEST(RunChild, KillsARunStillGoingAtTheTimeLimitWithItsGroup) {
  using namespace std::chrono_literals;
  // Orphans of the runs become children of this process, so that the test can see how the
  // grandchild ended rather than wonder whether some reaper got to it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Case {
    const char* label;
    std::string script;
    std::chrono::milliseconds limit;
    std::string error;
  } cases[] = {
      {"output open", "sleeps.sh", 1s, "upsc did not finish within 1s"},
      {"output closed", "closes-output-and-sleeps.sh", 1s, "upsc did not finish within 1s"},
      {"grandchild holding the output after the child exited", "leaves-sleeper.sh", 1s,
       "upsc did not finish within 1s"},
      {"a limit in milliseconds", "sleeps.sh", 500ms, "upsc did not finish within 500ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    auto start = std::chrono::steady_clock::now();
    Result<std::string> out = runChild(fixture(c.script), dir.path().string(), {.time = c.limit});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text, c.error);
    EXPECT_GE(took, c.limit);
    EXPECT_LT(took, 10s) << "the fixtures run for 30 s";
    pid_t pid = recordedPid(dir.path(), "pid");
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(gone(pid)) << "pid " << pid;
    pid_t grandchild = recordedPid(dir.path(), "grandchild");
    if (grandchild < 0) continue;
    int status = 0;
    pid_t reaped = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         reaped == 0 && std::chrono::steady_clock::now() < deadline;) {
      reaped = ::waitpid(grandchild, &status, WNOHANG);
      if (reaped == 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(reaped, grandchild) << "the grandchild runs on";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(LookPath, FindsTheFirstExecutableFileOnPath) {
  TempDir dir;
  const fs::path& d = dir.path();
  fs::create_directories(d / "a" / "tool");  // a directory of that name
  dir.file("b/tool", 0644);                  // no execute bit
  dir.file("c/tool", 0100);                  // owner execute bit only
  dir.file("d/tool", 0755);                  // later entry, not reached
  dir.file("cwd/tool", 0755);
  std::string list = (d / "missing").string() + ":" + (d / "a").string() + ":" +
                     (d / "b").string() + ":" + (d / "c").string() + ":" + (d / "d").string();
  struct Case {
    std::string path;
    std::string program;
    std::string want;  // the path, or the error text
    bool ok;
  } cases[] = {
      {list, "tool", (d / "c" / "tool").string(), true},
      {(d / "d").string() + "/", "tool", (d / "d").string() + "//tool", true},
      {(d / "a").string() + "::" + (d / "d").string(), "tool", "tool", true},
      {(d / "a").string() + ":", "tool", "tool", true},
      {":" + (d / "d").string(), "tool", "tool", true},
      {"", "tool", "exec: \"tool\": executable file not found in $PATH", false},
      {(d / "a").string() + ":" + (d / "b").string(), "tool",
       "exec: \"tool\": executable file not found in $PATH", false},
      // A name with a slash is taken as it is, without lookup or check.
      {list, "./tool", "./tool", true},
      {list, "b/tool", "b/tool", true},
  };
  fs::path previous = fs::current_path();
  fs::current_path(d / "cwd");
  for (const auto& c : cases) {
    SCOPED_TRACE("PATH=" + c.path + " program " + c.program);
    ScopedEnv path("PATH", c.path);
    Result<std::string> found = lookPath(c.program);
    ASSERT_EQ(found.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *found : found.error().text, c.want);
  }
  {
    ScopedEnv path("PATH", "");
    ::unsetenv("PATH");
    EXPECT_FALSE(lookPath("tool"));
  }
  // Found through an empty entry, the program runs from the working directory.
  {
    ScopedEnv path("PATH", ":");
    Result<std::string> out = runChild("tool", "sim");
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(*out, "ups.status: cwd/tool\n");
  }
  fs::current_path(previous);
}

}  // namespace
}  // namespace voltkeeper
