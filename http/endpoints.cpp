#include "http/endpoints.h"

#include <string>
#include <vector>

#include "http/debug_vars.h"
#include "http/metrics_endpoint.h"
#include "http/router.h"
#include "http/server.h"
#include "metrics/registry.h"

namespace voltkeeper::http {

void installDebugVarsEndpoint(int argc, const char* const* argv) {
  std::vector<std::string> cmdline(argv, argv + argc);
  defaultRoutes().install("/debug/vars", [cmdline = std::move(cmdline)](const Request&) {
    return serveDebugVars(cmdline);
  });
}

void installMetricsEndpoint() {
  defaultRoutes().install("/metrics", [](const Request& request) {
    return serveMetrics(request, [](metrics::Gathered& out) { metrics::defaultRegistry().gather(out); });
  });
}

Error serve(const std::string& listenAddr) { return serveRoutes(listenAddr, defaultRoutes()); }

}  // namespace voltkeeper::http
