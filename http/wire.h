#pragma once
// The bytes of a response head, and the Date value every response carries.

#include <ctime>
#include <string>
#include <string_view>

#include "http/message.h"

namespace voltkeeper::http {

// The IMF-fixdate form of a UTC time: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::time_t when);

// The status line and header block (through the empty line) of the response to a request of
// the given version. Adds Content-Length (the body's size, also when the body is omitted)
// unless a field sets it, Date, and the Connection field that the close decision needs.
// A bare response gets exactly its own fields.
std::string serializeHead(const Response& response, unsigned requestVersion, std::string_view date);

}  // namespace voltkeeper::http
