#pragma once
// The request and response records that the handler works on: plain values, no sockets. The
// server fills a Request from the parsed header and writes the Response it gets back.
//
// A Request only views its text: the server's Request points into the connection's read buffer
// and is valid until that buffer reads again, so a long header costs no second copy. A
// Response owns its text, because it outlives the request while it is written.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace voltkeeper::http {

using Fields = std::vector<std::pair<std::string, std::string>>;
using FieldViews = std::vector<std::pair<std::string_view, std::string_view>>;

struct Request {
  std::string_view method;
  std::string_view target;  // the request target as it arrived
  unsigned version = 11;    // 10 * major + minor: 10 is HTTP/1.0, 11 is HTTP/1.1
  // In arrival order, names as sent. The server's reader keeps only what handling looks at
  // (see RequestReader), so that a header of many fields costs no record per field.
  FieldViews fields;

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

// Whether a comma-separated field value lists the token (case-insensitive, blanks trimmed).
bool listsToken(std::string_view value, std::string_view token);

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
