#pragma once
// Runs one child program to its end and captures its standard output: the way the poller
// runs upsc. Safe to call from any thread; holds no state between calls.

#include <string>

#include "metrics/result.h"

namespace voltkeeper {

// Returns the path to run for program: program itself when it contains a "/", else the first
// PATH entry holding a file of that name that is not a directory and has an execute bit (an
// empty entry is the current directory). Fails with
// `exec: "name": executable file not found in $PATH`.
[[nodiscard]] Result<std::string> lookPath(const std::string& program);

// Runs program (looked up as lookPath does) with argv {program, argument}, the service's
// environment and working directory, standard input from /dev/null. Waits for its end and
// returns everything it wrote to standard output; standard error is read and dropped. There
// is no time or size limit. Fails with the lookup's text, "fork/exec PATH: reason" when it
// cannot be started, "exit status N" when it exits non-zero, or "signal: name" (plus
// " (core dumped)") when a signal ended it. The child is always reaped.
[[nodiscard]] Result<std::string> runChild(const std::string& program, const std::string& argument);

}  // namespace voltkeeper
