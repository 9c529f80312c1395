#pragma once
// The listener: one TCP socket on every local address (IPv6 with IPv4 mapped, or IPv4 alone
// on a host without IPv6), and serving a route table on it with a fixed pool of threads.

#include <string>

#include "http/router.h"
#include "metrics/result.h"

namespace voltkeeper::http {

// Listens on listenAddr (":" and a port in 0..65535) and serves the routes until accepting
// fails for good; returns that error. Returns at once when the listener cannot be opened, the
// text naming the step: "listen tcp :8100: bind: address already in use".
[[nodiscard]] Error serveRoutes(const std::string& listenAddr, const Routes& routes);

// Fails, naming the limit, when the process's open-file limit leaves no descriptor for a
// connection once the listener, the event loops and the reserve for polling and /proc reads are
// counted: "open-file limit 4 is too low: the service needs at least 33".
[[nodiscard]] Result<void> checkDescriptorLimit();

}  // namespace voltkeeper::http
