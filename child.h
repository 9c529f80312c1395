#pragma once
// Runs one child program to its end, within bounds on its output and its time, and captures its
// standard output: the way the poller runs upsc. Safe to call from any thread; holds no state
// between calls.

#include <chrono>
#include <cstddef>
#include <string>

#include "metrics/result.h"

namespace voltkeeper {

// Returns the path to run for program: program itself when it contains a "/", else the first
// PATH entry holding a file of that name that is not a directory and has an execute bit (an
// empty entry is the current directory). Fails with
// `exec: "name": executable file not found in $PATH`.
[[nodiscard]] Result<std::string> lookPath(const std::string& program);

// The bounds on one run: the bytes of standard output it may write, and the time from its start
// to its exit. The defaults are the service's; tests pass small ones.
struct ChildLimits {
  std::size_t output = std::size_t{64} << 20;
  std::chrono::milliseconds time = std::chrono::seconds(15);
};

// Runs program (looked up as lookPath does) with argv {program, argument}, the service's
// environment and working directory, standard input from /dev/null, in a process group of its
// own. Waits for its end and returns everything it wrote to standard output; standard error is
// read and dropped. Fails with the lookup's text, "fork/exec PATH: reason" when it cannot be
// started, "exit status N" when it exits non-zero, or "signal: name" (plus " (core dumped)")
// when a signal ended it.
//
// A run that writes more than limits.output bytes fails with "upsc output exceeds 64 MiB"; one
// that has not exited and closed its output limits.time after its start (a grandchild holding
// the pipe counts) fails with "upsc did not finish within 15s", each naming the limit given.
// On either, the whole process group is killed with SIGKILL. The child is always reaped, at its
// exit or after the SIGKILL; only one that SIGKILL has not ended within two seconds (stuck in
// the kernel) is left. The output buffer never grows past the limit; memory that runs out even
// so throws std::bad_alloc out of the call, after the group is killed and the child reaped.
[[nodiscard]] Result<std::string> runChild(const std::string& program, const std::string& argument,
                                           const ChildLimits& limits = {});

}  // namespace voltkeeper
