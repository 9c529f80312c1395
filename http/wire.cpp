/*
 * Builds the text that precedes a response body: status line, header fields and the closing empty
 * line. The date reaches serializeHead as finished text, so one formatted value can serve several
 * heads. Names and values are copied unescaped and must hold no line breaks.
 */
#include "http/wire.h"

#include "log/layout.h"

namespace voltkeeper::http {
namespace {

using logdetail::appendPadded;

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

std::string httpDate(std::time_t when) {
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  gmtime_r(&when, &utc);
  std::string out;
  out.reserve(29);
  out.append(kDays[utc.tm_wday]).append(", ");
  appendPadded(out, utc.tm_mday, 2);
  out.append(" ").append(kMonths[utc.tm_mon]).append(" ");
  // tm_year counts from 1900, so 94 is written as 1994.
  appendPadded(out, utc.tm_year + 1900L, 4);
  out.append(" ");
  appendPadded(out, utc.tm_hour, 2);
  out.append(":");
  appendPadded(out, utc.tm_min, 2);
  out.append(":");
  appendPadded(out, utc.tm_sec, 2);
  out.append(" GMT");
  return out;
}

std::string serializeHead(const Response& response, unsigned requestVersion,
                          std::string_view date) {
  // Room for the fixed parts and every field, so that a long field (a redirect's Location) is
  // copied once.
  std::size_t size = 256;
  // The 4 covers the ": " and the CRLF that appendField writes.
  for (const auto& [name, value] : response.fields) size += name.size() + value.size() + 4;
  std::string out;
  out.reserve(size);
  // The body is the rest of the status line here: "200 OK" gives "HTTP/1.1 200 OK". The status,
  // close, date and requestVersion values go unused.
  if (response.bare) {
    out.append("HTTP/1.1 ").append(response.body).append("\r\n");
    for (const auto& [name, value] : response.fields) appendField(out, name, value);
    out.append("\r\n");
    return out;
  }
  out.append(requestVersion >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  appendPadded(out, response.status);
  out.append(" ").append(statusText(response.status)).append("\r\n");
  bool hasLength = false;
  for (const auto& [name, value] : response.fields) {
    // Names match in any letter case, so "content-length" also prevents a second length field.
    hasLength = hasLength || equalsIgnoreCase(name, "Content-Length");
    appendField(out, name, value);
  }
  if (!hasLength) {
    out.append("Content-Length: ");
    appendPadded(out, static_cast<long long>(response.body.size()));
    out.append("\r\n");
  }
  appendField(out, "Date", date);
  // HTTP/1.1 connections persist by default and HTTP/1.0 ones close, so only a departure from the
  // default is spelled out.
  if (response.close && requestVersion >= 11) appendField(out, "Connection", "close");
  if (!response.close && requestVersion == 10) appendField(out, "Connection", "keep-alive");
  out.append("\r\n");
  return out;
}

}  // namespace voltkeeper::http
