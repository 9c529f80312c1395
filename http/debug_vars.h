#pragma once
// The /debug/vars document: "cmdline" and "memstats" as JSON, one member per line.

#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"
#include "metrics/memstats.h"

namespace voltkeeper::http {

// Appends text as a JSON string: RFC 8259 escaping, "<", ">" and "&" as \u003c, \u003e and
// \u0026, U+2028 and U+2029 escaped, each byte of invalid UTF-8 as \ufffd.
void appendJsonString(std::string& out, std::string_view text);

// Appends a double as the shortest JSON number that reads back as the same value: plain
// decimal between 1e-6 and 1e21, exponent form outside. Not-finite values become 0.
void appendJsonFloat(std::string& out, double value);

// The whole document for the given command line and statistics.
std::string debugVarsDocument(const std::vector<std::string>& cmdline,
                              const metrics::MemStats& stats);

// The handler: any method, 200, a fresh statistics snapshot. The Content-Length is left to the
// server.
Response serveDebugVars(const std::vector<std::string>& cmdline);

}  // namespace voltkeeper::http
