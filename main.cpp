// Voltkeeper: publishes one UPS's readings, polled through upsc, as Prometheus metrics.
//
// Start-up runs in a fixed order: everything shared is prepared before the command line is
// read, so a help request or a bad option ends a process in which all of it exists; then the
// options are parsed, the gauges registered and the poller started, and the main thread serves
// HTTP for the rest of the process's life.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "flags.h"
#include "http/endpoints.h"
#include "http/server.h"
#include "log/logger.h"
#include "metrics/builtin.h"
#include "ups.h"

namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A process started with descriptor 2 closed would hand that number to the first descriptor it
// opens (the server's event descriptor, a client's socket), and log lines would go there. The
// null device holds the number instead, so the lines go nowhere, as to a closed standard error.
void keepStandardErrorNumber() {
  if (::fcntl(2, F_GETFD) != -1 || errno != EBADF) return;
  const int fd = ::open("/dev/null", O_WRONLY);
  if (fd < 0 || fd == 2) return;
  ::dup2(fd, 2);
  ::close(fd);
}

// Every client connection is a descriptor. The soft limit that a service manager hands down
// (1024 by default) is there for programs that still use select(); this one does not, so it
// takes what the hard limit allows. A failure leaves the soft limit as it was.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace voltkeeper;

  keepStandardErrorNumber();
  raiseDescriptorLimit();
  http::installDebugVarsEndpoint(argc, argv);
  if (Result<void> registered = metrics::registerBuiltinCollectors(metrics::defaultRegistry());
      !registered) {
    std::fprintf(stderr, "registering the built-in collectors: %s\n",
                 registered.error().text.c_str());
    std::abort();
  }
  initProcessLogger();
  prepareUpsMetrics();

  const auto parsed = parseCommandLine(argc, argv);
  if (!parsed) {
    writeAll(2, parsed.error().stderrText);
    return parsed.error().status;
  }
  const Settings& settings = *parsed;
  const std::string listenAddr = ":" + std::to_string(settings.portArg);

  // Before anything starts: a limit too low for serving ends here, in one line that names it,
  // rather than in whichever descriptor happens to be refused first.
  if (Result<void> enough = http::checkDescriptorLimit(); !enough) logFatal(enough.error().text);
  recordMetrics(settings.upscArg, settings.upsArg, extraReadingsFromEnvironment());
  logInfoLine("Starting Voltkeeper on ups", settings.upsArg);
  http::installMetricsEndpoint();
  logInfoLine("Voltkeeper started on port", settings.portArg);

  // Serving returns only when listening or the server fails; that is reported, not hidden.
  const Error error = http::serve(listenAddr);
  logFatal(error.text);
}
