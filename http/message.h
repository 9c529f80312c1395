#pragma once
// The request and response records that the handler works on: plain values, no sockets. The
// server fills a Request from the parsed header and writes the Response it gets back.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace voltkeeper::http {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;     // the request target as it arrived
  unsigned version = 11;  // 10 * major + minor: 10 is HTTP/1.0, 11 is HTTP/1.1
  Fields fields;          // in arrival order, names as sent

  // The value of the first field with this name (case-insensitive), or empty.
  std::string_view field(std::string_view name) const;
  // How many fields carry this name.
  std::size_t fieldCount(std::string_view name) const;
  // Whether any field of this name lists the token (comma-separated, case-insensitive).
  bool fieldHasToken(std::string_view name, std::string_view token) const;
};

struct Response {
  int status = 200;
  Fields fields;     // in write order; Date, Content-Length and Connection are added on output
  std::string body;  // the whole body; not sent when omitBody is set
  bool omitBody = false;
  bool close = false;  // close the connection after this response
  // The shape used for requests that could not be read: the status line "HTTP/1.1 " + body,
  // the fields as given, the body, and nothing else (no Date, no Content-Length).
  bool bare = false;
};

bool equalsIgnoreCase(std::string_view a, std::string_view b);

// The standard reason phrase of the statuses this server sends.
std::string_view statusText(int status);

// The plain-text error shape: Content-Type text/plain, X-Content-Type-Options nosniff and the
// message with one line feed as the body.
Response plainTextError(int status, std::string_view message);

// The answer to a request that could not be read or is not acceptable: status, Content-Type
// text/plain, Connection close, and the status text (with ": " and the reason, when given) as
// both the status line and the body.
Response bareError(int status, std::string_view reason = {});

}  // namespace voltkeeper::http
