#pragma once
// The route table and the request handler: from one parsed request to its response, with no
// sockets involved. The server, the tests and the fuzz targets all enter through handle().

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "http/message.h"

namespace voltkeeper::http {

using Handler = std::function<Response(const Request&)>;

// Exact-path routes. Filled before serving starts and only read afterwards, so lookups from
// any number of threads need no lock.
class Routes {
 public:
  // Adds or replaces the handler of the exact path.
  void install(std::string path, Handler handler);
  // The handler of exactly this path, or nullptr.
  const Handler* find(std::string_view path) const;

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
};

// The process-wide table that serve() uses.
Routes& defaultRoutes();

// The response to one request: validation (version, Host), the "*" target, path cleaning with
// its 301, exact-path routing with the 404, HEAD without a body, and whether the connection
// stays open afterwards. Never fails: malformed requests get their 400 response.
Response handle(const Request& request, const Routes& routes);

// The rooted, lexically cleaned form of a path: "." and ".." resolved, runs of "/" collapsed,
// a trailing "/" kept; "" becomes "/".
std::string cleanPath(std::string_view path);

}  // namespace voltkeeper::http
