#include "child.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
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
