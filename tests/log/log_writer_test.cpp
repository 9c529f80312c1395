// g++ 12 reports std::regex's internals as maybe-uninitialized at -O2 with sanitizers (a false
// positive inside libstdc++); it must be silenced before any standard header is seen.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "log/log_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log/journal.h"
#include "log/logger.h"

namespace {

// While set, every operator new of this test program fails, as when memory has run out.
std::atomic<bool> refuseAllocations{false};

}  // namespace

// Kept out of line: inlined where a new-expression's pointer is deleted, the free() inside would
// look mismatched to g++'s -Wmismatched-new-delete.
[[gnu::noinline]] void* operator new(std::size_t size) {
  // The flag is tested before malloc is called, so a refused allocation has no effect other than
  // the exception. Relaxed order is enough because the flag publishes no other data. The library's
  // default array forms forward to these operators, so they are refused too.
  if (refuseAllocations.load(std::memory_order_relaxed)) throw std::bad_alloc();
  // malloc(0) may return null, but operator new must return a non-null pointer for a zero size, so
  // such a request asks for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Both delete forms must hand the pointer to std::free, because the replaced operator new takes
// its memory from std::malloc.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace voltkeeper::logdetail {
namespace {

using namespace std::chrono_literals;

// 2019-06-01T09:30:00 in a zone two hours ahead of UTC, whatever the machine's zone.
LogWriterOptions fixedClockOptions(int fd) {
  // The second count 1559374200 is 07:30:00 UTC on 2019-06-01. With the two hours added below, the
  // fields read 09:30:00, in line with the offset reported beside them.
  LogWriterOptions options;
  options.fd = fd;
  options.wallClock = [] { return std::chrono::system_clock::time_point(1559374200s); };
  options.localTime = [](std::chrono::system_clock::time_point when) {
    LocalTime local{};
    // Shifting the time first and then splitting it as UTC yields local fields without consulting
    // the zone database. gmtime_r fills the caller's own struct, which matters because one test
    // logs from several threads at once.
    const std::time_t shifted = std::chrono::system_clock::to_time_t(when) + 7200;
    gmtime_r(&shifted, &local.fields);
    local.utcOffsetSeconds = 7200;
    return local;
  };
  return options;
}

// Reads from fd until it holds `lines` line feeds or five seconds have passed.
std::string readLines(int fd, std::size_t lines) {
  // The result may hold more lines than asked for, since each chunk read is kept whole, and holds
  // fewer after a timeout, an end of file or a read error. Callers compare the full text, so both
  // differences show up as a failure.
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) < lines &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of 100 ms lets the loop look at the deadline again. A timeout and a failed
    // poll, such as one interrupted by a signal, are both retried until then.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(LogWriter, WritesThePlainLayoutWhenNotATerminal) {
  int fds[2];
  // A pipe is not a terminal, so the writer has to choose the plain layout.
  ASSERT_EQ(::pipe(fds), 0);
  LogWriter writer(fixedClockOptions(fds[1]));
  writer.write(Level::info, "Starting Voltkeeper on ups none", "main.cpp:10");
  writer.write(Level::debug, "dropped", "main.cpp:11");
  writer.write(Level::trace, "dropped", "main.cpp:12");
  writer.write(Level::info, "Voltkeeper started on port 8100", "main.cpp:13");
  ::close(fds[1]);
  // Three lines are requested although two are expected. The write end is already closed, so
  // reading goes on to the end of file, and a debug or trace line that slipped through would
  // appear in the compared text.
  EXPECT_EQ(readLines(fds[0], 3),
            "time=\"2019-06-01T09:30:00+02:00\" level=info msg=\"Starting Voltkeeper on ups none\" "
            "source=\"main.cpp:10\"\n"
            "time=\"2019-06-01T09:30:00+02:00\" level=info msg=\"Voltkeeper started on port 8100\" "
            "source=\"main.cpp:13\"\n");
  ::close(fds[0]);
}

// A sequenced-packet socket keeps the boundary of every write, so each packet received is
// exactly what one write call handed over.
TEST(LogWriter, HandsEachLineToOneWriteWithoutInterleaving) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  constexpr int kThreads = 4;
  constexpr int kRecords = 100;
  LogWriter writer(fixedClockOptions(fds[0]));

  std::vector<std::string> packets;
  // The reader drains the socket while the writers run, because 400 packets of over 300 bytes
  // might not fit in its buffer and a blocked write would stall the test.
  std::thread reader([&] {
    while (packets.size() < kThreads * kRecords) {
      pollfd p{fds[1], POLLIN, 0};
      // Five seconds without a packet end the reader, so a lost line fails the count check below
      // instead of hanging the test.
      if (::poll(&p, 1, 5000) <= 0) return;
      char buffer[8192];
      const ssize_t n = ::recv(fds[1], buffer, sizeof buffer, 0);
      if (n <= 0) return;
      packets.emplace_back(buffer, static_cast<std::size_t>(n));
    }
  });
  {
    // The jthread destructors join at the end of this block, so the writers have finished before
    // the reader is joined and the descriptors are closed.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&writer, t] {
        const std::string message = "thread " + std::to_string(t) + " " + std::string(300, 'x');
        for (int i = 0; i < kRecords; ++i) writer.write(Level::info, message, "w.cpp:1");
      });
    }
  }
  // The packet vector has no lock. It may be read here only because joining the reader orders its
  // last append before the checks.
  reader.join();
  ::close(fds[0]);
  ::close(fds[1]);

  ASSERT_EQ(packets.size(), std::size_t{kThreads * kRecords});
  // The pattern must match a whole packet: one thread digit and exactly 300 x characters. A packet
  // holding a partial line, two lines or text mixed from two threads fails.
  const std::regex line(
      "time=\"2019-06-01T09:30:00\\+02:00\" level=info msg=\"thread [0-3] x{300}\" "
      "source=\"w\\.cpp:1\"\n");
  for (const std::string& packet : packets) ASSERT_TRUE(std::regex_match(packet, line)) << packet;
}

TEST(LogWriter, WritesTheColouredLayoutOnATerminal) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios raw;
  ASSERT_EQ(::tcgetattr(slave, &raw), 0);
  ::cfmakeraw(&raw);  // no line-feed translation: the bytes read are the bytes written
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);

  // The clock callback captures this variable by reference, so advancing it moves the writer's
  // time. It must outlive the writer.
  std::chrono::steady_clock::time_point now{};
  LogWriterOptions options = fixedClockOptions(slave);
  options.monotonicClock = [&now] { return now; };
  LogWriter writer(options);  // starts at the clock's zero
  // Elapsed time is cut to whole seconds: 0.9 s shows as [0000], and after the next step 86400.9 s
  // shows as [86400]. Rounding would give 1 and 86401.
  now += 900ms;
  writer.write(Level::info, "Starting Voltkeeper on ups none", "main.cpp:10");
  now += 86400s;
  writer.write(Level::fatal, "exec: \"upsc\": executable file not found in $PATH", "poller.cpp:7");

  // The first message has 31 characters and gets 13 spaces of fill plus the two separating ones.
  // The second has 48, more than 44, so only the two separating spaces follow, and its quotes stay
  // unescaped.
  EXPECT_EQ(readLines(master, 2),
            "\x1b[36mINFO\x1b[0m[0000] Starting Voltkeeper on ups none               "
            "\x1b[36msource\x1b[0m=\"main.cpp:10\"\n"
            "\x1b[31mFATA\x1b[0m[86400] exec: \"upsc\": executable file not found in $PATH  "
            "\x1b[31msource\x1b[0m=\"poller.cpp:7\"\n");
  ::close(slave);
  ::close(master);
}

// Plays a scripted sequence of write results and records what the writer handed over.
struct ScriptedWrites {
  struct Step {
    ssize_t result;  // -1 fails with error; otherwise the number of bytes accepted, -2 for all
    int error;
  };
  std::vector<Step> steps;
  std::vector<std::string> calls;

  LogWriterOptions options() {
    // The descriptor is -1 because the replacement write function ignores it. That function
    // captures this object's address, so the script must stay in place and outlive the writer that
    // uses the options.
    LogWriterOptions o = fixedClockOptions(-1);
    o.write = [this](int, const void* data, std::size_t size) -> ssize_t {
      calls.emplace_back(static_cast<const char*>(data), size);
      // The call is recorded before its step is looked up, so the index is the call count minus
      // one. Calls beyond the script accept all their bytes, which is why an empty script means
      // that each write succeeds.
      const Step step = calls.size() <= steps.size() ? steps[calls.size() - 1] : Step{-2, 0};
      if (step.result == -1) {
        // Failure is signalled as the system call does it, with errno set and -1 returned, since
        // the writer picks its reaction by the error number.
        errno = step.error;
        return -1;
      }
      return step.result == -2 ? static_cast<ssize_t>(size) : step.result;
    };
    return o;
  }
};

TEST(LogWriter, ReportsAFailedWriteOnceAndCarriesOn) {
  const std::string line =
      "time=\"2019-06-01T09:30:00+02:00\" level=info msg=m source=\"main.cpp:1\"\n";
  // Each case pairs the results to play with the exact calls they must cause. A result of 10 makes
  // the next call start at byte 10 of the line, while EINTR makes the whole line go out again.
  // ENOSPC leads to one notice, and if that notice fails as well there is no third call. EPIPE
  // brings no notice at all.
  const struct {
    const char* label;
    std::vector<ScriptedWrites::Step> steps;
    std::vector<std::string> calls;
  } cases[] = {
      {"written", {}, {line}},
      {"full disk", {{-1, ENOSPC}}, {line, "Failed to write to log, no space left on device\n"}},
      {"fallback fails too, nothing more",
       {{-1, EIO}, {-1, EIO}},
       {line, "Failed to write to log, input/output error\n"}},
      {"bad descriptor", {{-1, EBADF}}, {line, "Failed to write to log, bad file descriptor\n"}},
      {"closed pipe, nothing more", {{-1, EPIPE}}, {line}},
      {"interrupted, retried", {{-1, EINTR}}, {line, line}},
      {"short write goes on with the rest", {{10, 0}}, {line, line.substr(10)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedWrites script{c.steps, {}};
    LogWriter writer(script.options());
    writer.write(Level::info, "m", "main.cpp:1");
    EXPECT_EQ(script.calls, c.calls);
  }
}

TEST(LogWriter, StartsEveryJournalLineWithItsPriority) {
  const std::string plain = "time=\"2019-06-01T09:30:00+02:00\" level=";
  // The first two writes succeed and the third fails with ENOSPC. The fourth call is the failure
  // notice, which lies past the end of the script and is accepted. It needs a prefix too, the
  // warning priority <4> instead of that of the lost info line.
  ScriptedWrites script{{{-2, 0}, {-2, 0}, {-1, ENOSPC}}, {}};
  LogWriterOptions options = script.options();
  options.journal = true;
  LogWriter writer(options);
  writer.write(Level::info, "m", "main.cpp:1");
  writer.write(Level::fatal, "m", "main.cpp:2");
  writer.write(Level::info, "m", "main.cpp:3");
  EXPECT_EQ(script.calls, (std::vector<std::string>{
                              "<6>" + plain + "info msg=m source=\"main.cpp:1\"\n",
                              "<3>" + plain + "fatal msg=m source=\"main.cpp:2\"\n",
                              "<6>" + plain + "info msg=m source=\"main.cpp:3\"\n",
                              "<4>Failed to write to log, no space left on device\n",
                          }));
}

// The variable must be exactly two decimal numbers joined by one colon, device first and inode
// second. Signs, leading spaces, trailing text and missing halves are refused even where the
// digits present agree.
TEST(JournalStream, MatchesOnlyItsOwnDeviceAndInode) {
  const struct {
    const char* variable;
    bool want;
  } cases[] = {
      {"64769:1234", true},   {"64769:1235", false},
      {"64768:1234", false},  {"", false},
      {"64769", false},       {"64769:", false},
      {":1234", false},       {"64769:1234x", false},
      {" 64769:1234", false}, {"+64769:1234", false},
      {"64769:-1234", false}, {"64769:1234:1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchesJournalStream(c.variable, 64769, 1234), c.want) << c.variable;
  }
  EXPECT_EQ(journalPriority(Level::fatal), "<3>");
  EXPECT_EQ(journalPriority(Level::warning), "<4>");
  EXPECT_EQ(journalPriority(Level::info), "<6>");
}

TEST(LogWriter, DecidesTheLayoutOnceAtTheFirstRecord) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ScriptedWrites script;
  LogWriterOptions options = script.options();
  // The real terminal serves only for the layout decision, while the bytes still go to the
  // script's write function. That is why the second record can be captured after the terminal has
  // been closed.
  options.fd = slave;
  LogWriter writer(options);
  writer.write(Level::info, "m", "a:1");
  ::close(slave);  // a later record must not test again and fall back to the plain layout
  writer.write(Level::info, "m", "a:2");
  ::close(master);
  ASSERT_EQ(script.calls.size(), 2u);
  EXPECT_TRUE(script.calls[0].starts_with("\x1b[36mINFO")) << script.calls[0];
  EXPECT_TRUE(script.calls[1].starts_with("\x1b[36mINFO")) << script.calls[1];
}

// The process logger on the real standard error, in child processes.
TEST(ProcessLoggerDeathTest, FatalWritesOneLineAndExitsWithOne) {
  const int line = __LINE__ + 1;
  // The pattern is matched against the child's standard error, and its two anchors rule out output
  // before or after the line. Four backslashes in the source become two in the pattern, which
  // match the one backslash before each quote in the output.
  EXPECT_EXIT(logFatal("exec: \"upsc\": boom"), testing::ExitedWithCode(1),
              "^time=\"[-0-9T:+Z]+\" level=fatal msg=\"exec: \\\\\"upsc\\\\\": boom\" "
              "source=\"log_writer_test\\.cpp:" +
                  std::to_string(line) + "\"\n$");
  EXPECT_EXIT(logFatal(""), testing::ExitedWithCode(1),
              "^time=\"[-0-9T:+Z]+\" level=fatal source=\"log_writer_test\\.cpp:[0-9]+\"\n$");
}

// A fatal line may report that memory ran out, so writing it allocates nothing.
TEST(ProcessLoggerDeathTest, FatalWritesItsLineWithoutAllocating) {
  // Initialising here completes the logger's set-up before allocations are refused, so the test
  // covers the writing of the line and not the set-up.
  initProcessLogger();
  const int line = __LINE__ + 1;
  // The flag is raised inside the death statement, so it changes the child process alone and the
  // parent can go on allocating. Any allocation in the fatal path would throw bad_alloc and keep
  // the child from ending with the expected line and status.
  EXPECT_EXIT(
      {
        refuseAllocations = true;
        logFatal("out of memory");
      },
      testing::ExitedWithCode(1),
      "^time=\"[-0-9T:+Z]+\" level=fatal msg=\"out of memory\" "
      "source=\"log_writer_test\\.cpp:" +
          std::to_string(line) + "\"\n$");
}

// Another thread logging without pause while the fatal line goes out: nothing may follow it.
TEST(ProcessLoggerDeathTest, FatalLineIsTheLastLine) {
  // The outcome depends on how the threads are scheduled, so one passing round would prove little.
  // The pattern has no leading anchor because info lines may come first, but its end anchor makes
  // the fatal line the last output. The child waits until at least one info line is out, and the
  // endless thread is never joined because the process exit ends it.
  for (int round = 0; round < 20; ++round) {
    EXPECT_EXIT(
        {
          std::atomic<bool> started{false};
          std::thread chatter([&] {
            for (;;) {
              logInfoLine("Voltkeeper started on port", 8100);
              started = true;
            }
          });
          while (!started) std::this_thread::yield();
          logFatal("exit status 1");
        },
        testing::ExitedWithCode(1), "level=fatal msg=\"exit status 1\" source=\"[^\"]*\"\n$");
  }
}

TEST(ProcessLoggerDeathTest, InfoLineJoinsOperandsWithSpaces) {
  // Inside a macro argument the compiler reports the line where the macro starts.
  const int line = __LINE__ + 1;
  // An empty operand still gets its separators, hence the two spaces between 7 and x. Leaving
  // through _exit skips exit handlers and static destructors, and status 3 cannot be mistaken for
  // the 1 of a fatal exit.
  EXPECT_EXIT(
      {
        logInfoLine("Voltkeeper started on port", int64_t{-1}, 7u, std::string(""), "x");
        ::_exit(3);
      },
      testing::ExitedWithCode(3),
      "^time=\"[-0-9T:+Z]+\" level=info msg=\"Voltkeeper started on port -1 7  x\" "
      "source=\"log_writer_test\\.cpp:" +
          std::to_string(line) + "\"\n$");
  // With an empty last operand the separator stays as a trailing space, and that space also forces
  // the quotes.
  EXPECT_EXIT(
      {
        logInfoLine("Starting Voltkeeper on ups", std::string(""));
        ::_exit(3);
      },
      testing::ExitedWithCode(3), "msg=\"Starting Voltkeeper on ups \" source=");
}

TEST(ProcessLoggerDeathTest, RefusedWritesNeitherStopInfoNorPreventTheFatalExit) {
  // On Linux each write to /dev/full fails with ENOSPC. Placing it on descriptor 2 makes both the
  // line and any failure notice fail, and status 99 tells a failed redirection from the statuses
  // under test.
  const auto redirectToFull = [] {
    const int full = ::open("/dev/full", O_WRONLY);
    if (full < 0 || ::dup2(full, 2) < 0) ::_exit(99);
  };
  // The empty pattern accepts any output, because standard error no longer reaches the parent. The
  // exit status alone shows that the info call returned.
  EXPECT_EXIT(
      {
        redirectToFull();
        logInfoLine("Starting Voltkeeper on ups", "none");
        ::_exit(3);
      },
      testing::ExitedWithCode(3), "");
  // Status 1 shows that the fatal exit does not depend on its line having been written.
  EXPECT_EXIT(
      {
        redirectToFull();
        logFatal("upsc failed");
      },
      testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace voltkeeper::logdetail
