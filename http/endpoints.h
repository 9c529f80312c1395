#pragma once
// The default route table's two endpoints and serving it. Main calls these in start-up order.

#include <string>

#include "metrics/result.h"

namespace voltkeeper::http {

// Installs "/debug/vars" in the default route table; argv is published as "cmdline".
void installDebugVarsEndpoint(int argc, const char* const* argv);

// Installs "/metrics", serving the default registry.
void installMetricsEndpoint();

// Serves the default route table on listenAddr (":" and a port). Returns only on failure,
// with the error's text, e.g. "listen tcp :8100: bind: address already in use".
[[nodiscard]] Error serve(const std::string& listenAddr);

}  // namespace voltkeeper::http
