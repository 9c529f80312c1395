/*
 * Checks how a parsed Request becomes a Response and how that becomes the bytes of a response
 * head, without a connection. get() builds a request that is valid by default, testRoutes()
 * supplies two small handlers, and handle() brings them together; single tests then spoil one
 * property of the request, such as its version, Host or target. The results also carry decisions
 * for whoever sends the response: close, omitBody and bare. cleanPath(), serializeHead() and
 * httpDate() are tested directly as well.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include "http/wire.h"

namespace voltkeeper::http {
namespace {

// The views of a Request must outlive it: every caller passes literals.
Request get(std::string_view target, std::string_view method = "GET", unsigned version = 11) {
  // The version is major times ten plus minor, so 11 is HTTP/1.1 and 9 is HTTP/0.9. A Host field
  // is included because a 1.1 request without one is rejected before routing; tests of that rule
  // clear the fields.
  Request request;
  request.method = method;
  request.target = target;
  request.version = version;
  request.fields = {{"Host", "localhost"}};
  return request;
}

// Returns the first match in any letter case. The marker for a missing field differs from an empty
// string, so a Location that is present but empty would not pass as absent.
std::string fieldOf(const Response& response, std::string_view name) {
  for (const auto& [key, value] : response.fields) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return "<absent>";
}

// The first body names the method, which shows that the handler itself ran and saw the method of
// the request, also for HEAD.
Routes testRoutes() {
  Routes routes;
  routes.install("/metrics", [](const Request& request) {
    Response response;
    response.fields = {{"Content-Type", "text/plain"}};
    response.body = std::string("metrics for ").append(request.method);
    return response;
  });
  routes.install("/debug/vars", [](const Request&) {
    Response response;
    response.body = "vars";
    return response;
  });
  return routes;
}

TEST(CleanPath, ResolvesDotsAndSlashes) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A trailing slash survives as a single one, while a path that ends in a dot segment gets none:
  // "/a/b/.." gives "/a" but "/a/b/../" gives "/a/". Going up from the root stays at the root.
  // Only whole segments count as dots, so "..a" and ".b" are ordinary names.
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"metrics", "/metrics"},
      {"/metrics", "/metrics"},
      {"//metrics", "/metrics"},
      {"/a/../metrics", "/metrics"},
      {"/./metrics", "/metrics"},
      {"/../metrics", "/metrics"},
      {"/metrics/", "/metrics/"},
      {"/metrics//", "/metrics/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/..", "/"},
      {"/../", "/"},
      {"/a//b///c", "/a/b/c"},
      {"/..a/.b/", "/..a/.b/"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << '"' << c.in << '"';
}

TEST(Handle, RoutesExactPathsAndRedirectsUncleanOnes) {
  const Routes routes = testRoutes();
  struct Case {
    const char* label;
    Request request;
    int status;
    std::string location;
    std::string body;
  };
  const Case cases[] = {
      {"hit", get("/metrics"), 200, "<absent>", "metrics for GET"},
      {"query ignored", get("/metrics?x=1"), 200, "<absent>", "metrics for GET"},
      {"any method", get("/metrics", "POST"), 200, "<absent>", "metrics for POST"},
      {"PUT too", get("/metrics", "PUT"), 200, "<absent>", "metrics for PUT"},
      {"escaped path decoded", get("/%6detrics"), 200, "<absent>", "metrics for GET"},
      {"absolute form", get("http://example.com/metrics"), 200, "<absent>", "metrics for GET"},
      {"debug vars", get("/debug/vars"), 200, "<absent>", "vars"},
      {"trailing slash is a miss", get("/metrics/"), 404, "<absent>", "404 page not found\n"},
      {"sub path is a miss", get("/metrics/x"), 404, "<absent>", "404 page not found\n"},
      {"root is a miss", get("/"), 404, "<absent>", "404 page not found\n"},
      {"case matters", get("/Metrics"), 404, "<absent>", "404 page not found\n"},
      {"double slash", get("//metrics"), 301, "/metrics",
       "<a href=\"/metrics\">Moved Permanently</a>.\n\n"},
      {"dot dot", get("/a/../metrics"), 301, "/metrics",
       "<a href=\"/metrics\">Moved Permanently</a>.\n\n"},
      {"query kept", get("/./metrics?a=1&b=<2>"), 301, "/metrics?a=1&b=<2>",
       "<a href=\"/metrics?a=1&amp;b=&lt;2&gt;\">Moved Permanently</a>.\n\n"},
      {"path re-escaped", get("/x/../a%20b!\"'"), 301, "/a%20b%21%22%27",
       "<a href=\"/a%20b%21%22%27\">Moved Permanently</a>.\n\n"},
      {"absolute form without path", get("http://example.com"), 301, "http://example.com/",
       "<a href=\"http://example.com/\">Moved Permanently</a>.\n\n"},
      {"absolute form keeps scheme and authority", get("http://example.com:8100//metrics?x"), 301,
       "http://example.com:8100/metrics?x",
       "<a href=\"http://example.com:8100/metrics?x\">Moved Permanently</a>.\n\n"},
      {"empty query kept", get("//metrics?"), 301, "/metrics?",
       "<a href=\"/metrics?\">Moved Permanently</a>.\n\n"},
      {"POST redirect has no body", get("//metrics", "POST"), 301, "/metrics", ""},
      {"CONNECT path is not cleaned", get("//metrics", "CONNECT"), 404, "<absent>",
       "404 page not found\n"},
      {"CONNECT authority", get("example.com:443", "CONNECT"), 404, "<absent>",
       "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Response response = handle(c.request, routes);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(fieldOf(response, "Location"), c.location);
    EXPECT_EQ(response.body, c.body);
    // These are all 1.1 requests without a Connection field, so neither a miss nor a redirect may
    // cost the client its connection.
    EXPECT_FALSE(response.close);
  }
}

TEST(Handle, ErrorAndRedirectHeaders) {
  const Routes routes = testRoutes();
  Response notFound = handle(get("/nope"), routes);
  // Whole field lists are compared, so an extra field or a changed order fails too.
  EXPECT_EQ(notFound.fields, (Fields{{"Content-Type", "text/plain; charset=utf-8"},
                                     {"X-Content-Type-Options", "nosniff"}}));
  EXPECT_EQ(handle(get("//metrics"), routes).fields,
            (Fields{{"Location", "/metrics"}, {"Content-Type", "text/html; charset=utf-8"}}));
  Response head = handle(get("//metrics", "HEAD"), routes);
  EXPECT_EQ(head.fields,
            (Fields{{"Location", "/metrics"}, {"Content-Type", "text/html; charset=utf-8"}}));
  EXPECT_EQ(head.body, handle(get("//metrics"), routes).body);  // for the Content-Length
  EXPECT_TRUE(head.omitBody);
  // Methods other than GET and HEAD get a redirect without a body, and so without a Content-Type.
  EXPECT_EQ(handle(get("//metrics", "DELETE"), routes).fields, (Fields{{"Location", "/metrics"}}));
}

TEST(Handle, HeadKeepsTheBodyForItsLengthButDoesNotSendIt) {
  // The handler runs as it would for GET and its body stays in the response; omitBody alone tells
  // the sender to leave it out.
  Response response = handle(get("/metrics", "HEAD"), testRoutes());
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "metrics for HEAD");
  EXPECT_TRUE(response.omitBody);
  EXPECT_FALSE(handle(get("/metrics"), testRoutes()).omitBody);
}

TEST(Handle, StarTarget) {
  const Routes routes = testRoutes();
  Response options = handle(get("*", "OPTIONS"), routes);
  EXPECT_EQ(options.status, 200);
  // The length is given as a field of its own here, which serializeHead() must then not add a
  // second time.
  EXPECT_EQ(options.fields, (Fields{{"Content-Length", "0"}}));
  EXPECT_TRUE(options.body.empty());
  EXPECT_FALSE(options.close);

  // This refusal closes the connection but is not bare, unlike the 400 for a target that cannot be
  // parsed.
  Response get11 = handle(get("*"), routes);
  EXPECT_EQ(get11.status, 400);
  EXPECT_TRUE(get11.body.empty());
  EXPECT_TRUE(get11.close);
  EXPECT_FALSE(get11.bare);

  // Version 20 and a missing Host would each lead to a bare 400 in other requests. This one must
  // be recognised before those checks, or bare would be true.
  Request preface = get("*", "PRI", 20);
  preface.fields.clear();
  Response prefaceResponse = handle(preface, routes);
  EXPECT_EQ(prefaceResponse.status, 400);
  EXPECT_TRUE(prefaceResponse.close);
  EXPECT_FALSE(prefaceResponse.bare);
}

TEST(Handle, RejectsMalformedRequestsInTheBareShape) {
  const Routes routes = testRoutes();
  Request noHost = get("/metrics");
  noHost.fields.clear();
  Request twoHosts = get("/metrics");
  // The name is in lower case on purpose: Host fields are counted in any letter case.
  twoHosts.fields.emplace_back("host", "other");
  Request http10NoHost = get("/metrics", "GET", 10);
  http10NoHost.fields.clear();
  struct Case {
    const char* label;
    Request request;
    std::string body;  // empty: not rejected
  };
  const Case cases[] = {
      {"HTTP/1.1 without Host", noHost, "400 Bad Request: missing required Host header"},
      {"two Host fields", twoHosts, "400 Bad Request: too many Host headers"},
      {"HTTP/1.0 needs no Host", http10NoHost, ""},
      {"CONNECT needs Host too",
       [] {
         Request r = get("example.com:443", "CONNECT");
         r.fields.clear();
         return r;
       }(),
       "400 Bad Request: missing required Host header"},
      {"version 2.0 other than the preface", get("/metrics", "GET", 20),
       "400 Bad Request: unsupported protocol version"},
      {"version 0.9", get("/metrics", "GET", 9), "400 Bad Request: unsupported protocol version"},
      {"relative target", get("metrics"), "400 Bad Request"},
      {"bad escape", get("/a%zz"), "400 Bad Request"},
      {"truncated escape", get("/a%2"), "400 Bad Request"},
      {"empty target", get(""), "400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Response response = handle(c.request, routes);
    // An empty body in the table only means that the request must not be rejected in the bare
    // shape; the real body of the response is not compared.
    if (c.body.empty()) {
      EXPECT_FALSE(response.bare);
      continue;
    }
    EXPECT_TRUE(response.bare);
    EXPECT_TRUE(response.close);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.body, c.body);
    // In the bare shape the body doubles as the status line after "HTTP/1.1 ", so the reason text
    // appears in both. There is no Content-Length and no Date, which is why the date passed in
    // must not show up.
    EXPECT_EQ(serializeHead(response, 11, "unused"),
              "HTTP/1.1 " + c.body +
                  "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  }
}

TEST(Handle, DecidesWhetherTheConnectionStaysOpen) {
  const Routes routes = testRoutes();
  struct Case {
    const char* label;
    unsigned version;
    Fields extra;
    bool close;
  };
  // The version sets the default, open for 1.1 and closed for 1.0, and the Connection tokens
  // override it. All fields of that name and all items of a list count, and close wins over
  // keep-alive when both are given.
  const Case cases[] = {
      {"1.1 default", 11, {}, false},
      {"1.1 close", 11, {{"Connection", "close"}}, true},
      {"1.1 close in a list, any case", 11, {{"connection", "foo, Close"}}, true},
      {"1.1 close in a second field", 11, {{"Connection", "foo"}, {"Connection", "close"}}, true},
      {"1.0 default", 10, {}, true},
      {"1.0 keep-alive", 10, {{"Connection", "Keep-Alive"}}, false},
      {"1.0 keep-alive and close", 10, {{"Connection", "keep-alive, close"}}, true},
  };
  for (const Case& c : cases) {
    Request request = get("/metrics", "GET", c.version);
    // Added after the Host field from get(), without which the 1.1 cases would be rejected and
    // closed for another reason.
    request.fields.insert(request.fields.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(handle(request, routes).close, c.close) << c.label;
  }
}

TEST(Wire, SerializesTheHead) {
  Response response;
  response.fields = {{"Content-Type", "text/plain"}};
  response.body = "hello";
  // Content-Length comes from the body, 5 for "hello", and stands after the response's own fields,
  // followed by Date.
  EXPECT_EQ(serializeHead(response, 11, "D"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nDate: D\r\n\r\n");
  response.close = true;
  EXPECT_EQ(serializeHead(response, 11, "D"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nDate: D\r\n"
            "Connection: close\r\n\r\n");
  // A Connection field is written only when the outcome differs from the version's default: close
  // for 1.1, keep-alive for 1.0. A closing 1.0 response therefore has none.
  EXPECT_EQ(serializeHead(response, 10, "D"),
            "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nDate: D\r\n\r\n");
  response.close = false;
  EXPECT_EQ(serializeHead(response, 10, "D"),
            "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nDate: D\r\n"
            "Connection: keep-alive\r\n\r\n");
  // A Content-Length already among the fields wins over the size of the body and is written once.
  Response sized;
  sized.status = 404;
  sized.fields = {{"Content-Length", "0"}};
  sized.body = "ignored for the length";
  EXPECT_EQ(serializeHead(sized, 11, "D"),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nDate: D\r\n\r\n");
  // Version 10 is passed, yet the status line says 1.1 and Connection: close is written: a bare
  // head ignores the version of the request.
  EXPECT_EQ(
      serializeHead(bareError(431), 10, "D"),
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n");
  EXPECT_EQ(bareError(431).body, "431 Request Header Fields Too Large");
}

TEST(Wire, FormatsImfFixdate) {
  // The dates cover a day padded with a zero, the epoch itself and the last second of a year:
  // 1798761599 is one less than 20819 whole days of 86400 seconds, so the next second would be 1
  // January 2027.
  EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(httpDate(1798761599), "Thu, 31 Dec 2026 23:59:59 GMT");
}

}  // namespace
}  // namespace voltkeeper::http
