#include "http/message.h"

#include <charconv>

namespace voltkeeper::http {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view Request::field(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return {};
}

std::size_t Request::fieldCount(std::string_view name) const {
  std::size_t count = 0;
  for (const auto& entry : fields) {
    if (equalsIgnoreCase(entry.first, name)) ++count;
  }
  return count;
}

bool listsToken(std::string_view value, std::string_view token) {
  while (true) {
    std::size_t comma = value.find(',');
    if (equalsIgnoreCase(trimOws(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

bool Request::fieldHasToken(std::string_view name, std::string_view token) const {
  for (const auto& [key, value] : fields) {
    if (equalsIgnoreCase(key, name) && listsToken(value, token)) return true;
  }
  return false;
}

std::string_view statusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    default:
      return "";
  }
}

Response plainTextError(int status, std::string_view message) {
  Response response;
  response.status = status;
  response.fields = {{"Content-Type", "text/plain; charset=utf-8"},
                     {"X-Content-Type-Options", "nosniff"}};
  response.body.reserve(message.size() + 1);
  response.body.append(message).push_back('\n');
  return response;
}

Response bareError(int status, std::string_view reason) {
  Response response;
  response.status = status;
  response.bare = true;
  response.close = true;
  response.fields = {{"Content-Type", "text/plain; charset=utf-8"}, {"Connection", "close"}};
  char digits[8];
  auto end = std::to_chars(digits, digits + sizeof digits, status).ptr;
  response.body.assign(digits, end).append(" ").append(statusText(status));
  if (!reason.empty()) response.body.append(": ").append(reason);
  return response;
}

}  // namespace voltkeeper::http
