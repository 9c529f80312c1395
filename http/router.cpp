#include "http/router.h"

#include <algorithm>
#include <optional>

namespace voltkeeper::http {
namespace {

struct Target {
  std::string path;  // percent-decoded
  std::string_view query;
  bool hasQuery = false;    // a "?" was present, perhaps with nothing after it
  std::string_view origin;  // "scheme://authority" of an absolute-form target, else empty
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    if (i + 2 >= raw.size()) return std::nullopt;
    int high = hexValue(raw[i + 1]);
    int low = hexValue(raw[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

bool isSchemeChar(char c, bool first) {
  bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Splits an origin-form ("/p?q"), absolute-form ("http://host/p?q") or, for CONNECT,
// authority-form target into its decoded path and raw query. nullopt: not a request URI.
std::optional<Target> parseTarget(std::string_view method, std::string_view target) {
  if (target.empty()) return std::nullopt;
  if (method == "CONNECT" && target.front() != '/') return Target{};
  std::string_view rest = target;
  std::string_view query;
  bool hasQuery = false;
  std::string_view origin;
  if (std::size_t mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
    hasQuery = true;
  }
  if (rest.empty() || rest.front() != '/') {
    std::size_t colon = 0;
    while (colon < rest.size() && isSchemeChar(rest[colon], colon == 0)) ++colon;
    if (colon == 0 || colon >= rest.size() || rest[colon] != ':') return std::nullopt;
    rest.remove_prefix(colon + 1);
    if (rest.starts_with("//")) {
      std::size_t slash = rest.find('/', 2);
      if (slash == std::string_view::npos) slash = rest.size();
      origin = target.substr(0, colon + 1 + slash);
      rest = rest.substr(slash);
    } else if (!rest.starts_with("/")) {
      rest = {};  // an opaque URI has no path
    }
  }
  std::optional<std::string> path = percentDecode(rest);
  if (!path) return std::nullopt;
  return Target{std::move(*path), query, hasQuery, origin};
}

bool keepsPathByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

constexpr char kHex[] = "0123456789ABCDEF";

void appendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

void appendEscapingNonAscii(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) {
      appendEscaped(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

// The Location value: the request's own scheme and authority (absolute form only), the path
// escaped for a URL, then the raw query, with any non-ASCII byte of the raw parts escaped so
// that the header stays ASCII.
std::string location(const Target& target, std::string_view path) {
  // Sized first: a target of a megabyte makes a Location of up to three, grown by no copies.
  std::size_t size = target.origin.size() + path.size();
  for (unsigned char c : target.origin) size += c >= 0x80 ? 2 : 0;
  for (unsigned char c : path) size += keepsPathByte(c) ? 0 : 2;
  if (target.hasQuery) {
    size += 1 + target.query.size();
    for (unsigned char c : target.query) size += c >= 0x80 ? 2 : 0;
  }
  std::string out;
  out.reserve(size);
  appendEscapingNonAscii(out, target.origin);
  for (unsigned char c : path) {
    if (keepsPathByte(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      appendEscaped(out, c);
    }
  }
  if (target.hasQuery) {
    out.push_back('?');
    appendEscapingNonAscii(out, target.query);
  }
  return out;
}

std::string_view htmlEntity(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&#34;";
    case '\'':
      return "&#39;";
    default:
      return {};
  }
}

// prefix, text with HTML's special characters escaped, suffix: in one string of its exact size.
std::string htmlEscaped(std::string_view prefix, std::string_view text, std::string_view suffix) {
  std::size_t size = prefix.size() + text.size() + suffix.size();
  for (char c : text) {
    if (std::string_view entity = htmlEntity(c); !entity.empty()) size += entity.size() - 1;
  }
  std::string out;
  out.reserve(size);
  out.append(prefix);
  for (char c : text) {
    if (std::string_view entity = htmlEntity(c); !entity.empty()) {
      out.append(entity);
    } else {
      out.push_back(c);
    }
  }
  out.append(suffix);
  return out;
}

Response movedPermanently(const Request& request, std::string_view cleaned, const Target& target) {
  Response response;
  response.status = 301;
  std::string url = location(target, cleaned);
  // HEAD gets the body too, so that its Content-Length is GET's; handle() withholds it.
  if (request.method == "GET" || request.method == "HEAD") {
    response.body = htmlEscaped("<a href=\"", url, "\">Moved Permanently</a>.\n\n");
    response.fields.emplace_back("Location", std::move(url));
    response.fields.emplace_back("Content-Type", "text/html; charset=utf-8");
  } else {
    response.fields.emplace_back("Location", std::move(url));
  }
  return response;
}

bool isPreface(const Request& request) {
  return request.method == "PRI" && request.target == "*" && request.version == 20;
}

// The response before the connection rules apply.
Response route(const Request& request, const Routes& routes) {
  bool preface = isPreface(request);
  if ((request.version < 10 || request.version > 19) && !preface) {
    return bareError(400, "unsupported protocol version");
  }
  if (request.version >= 11 && !preface) {
    std::size_t hosts = request.fieldCount("Host");
    if (hosts == 0) return bareError(400, "missing required Host header");
    if (hosts > 1) return bareError(400, "too many Host headers");
  }
  if (request.target == "*") {
    Response response;
    if (request.method == "OPTIONS") {
      response.fields.emplace_back("Content-Length", "0");
    } else {
      response.status = 400;
      response.close = request.version >= 11;
    }
    return response;
  }
  std::optional<Target> target = parseTarget(request.method, request.target);
  if (!target) return bareError(400);
  std::string path = std::move(target->path);
  if (request.method != "CONNECT") {
    std::string cleaned = cleanPath(path);
    if (cleaned != path) return movedPermanently(request, cleaned, *target);
  }
  const Handler* handler = routes.find(path);
  if (handler == nullptr) return plainTextError(404, "404 page not found");
  return (*handler)(request);
}

}  // namespace

void Routes::install(std::string path, Handler handler) {
  handlers_.insert_or_assign(std::move(path), std::move(handler));
}

const Handler* Routes::find(std::string_view path) const {
  auto found = handlers_.find(path);
  return found == handlers_.end() ? nullptr : &found->second;
}

Routes& defaultRoutes() {
  static Routes routes;
  return routes;
}

std::string cleanPath(std::string_view path) {
  // Built in place, segment by segment, so that a long path costs one copy and no list.
  std::string out;
  out.reserve(path.size() + 1);
  std::string_view rest = path;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      out.resize(std::min(out.size(), out.rfind('/')));
      continue;
    }
    out.append("/").append(segment);
  }
  if (out.empty() || (!path.empty() && path.back() == '/')) out.push_back('/');
  return out;
}

Response handle(const Request& request, const Routes& routes) {
  Response response = route(request, routes);
  if (response.bare) return response;
  bool wantsClose = request.fieldHasToken("Connection", "close");
  if (request.version == 10) {
    wantsClose = wantsClose || !request.fieldHasToken("Connection", "keep-alive");
  }
  response.close = response.close || wantsClose;
  response.omitBody = request.method == "HEAD";
  return response;
}

}  // namespace voltkeeper::http
