#include "http/router.h"

#include <algorithm>
#include <array>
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
  // Copied in runs between escapes: a path of a megabyte costs a few copies, not a call a byte.
  std::string out;
  out.reserve(raw.size());
  while (!raw.empty()) {
    const std::size_t mark = raw.find('%');
    out.append(raw.substr(0, mark));
    if (mark == std::string_view::npos) break;
    if (mark + 2 >= raw.size()) return std::nullopt;
    int high = hexValue(raw[mark + 1]);
    int low = hexValue(raw[mark + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    raw.remove_prefix(mark + 3);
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

constexpr bool keepsPathByte(unsigned char c) {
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

// A redirect repeats a target of up to a megabyte, escaped, twice: its bytes are looked up in
// tables and written into strings sized beforehand.
constexpr std::array<bool, 256> kKeptInPath = [] {
  std::array<bool, 256> kept{};
  for (int c = 0; c < 256; ++c)
    kept[static_cast<std::size_t>(c)] = keepsPathByte(static_cast<unsigned char>(c));
  return kept;
}();

char* writeEscaped(char* out, unsigned char c) {
  out[0] = '%';
  out[1] = kHex[c >> 4];
  out[2] = kHex[c & 15];
  return out + 3;
}

// Writes text with every non-ASCII byte escaped, or only counts: returns the end.
char* writeEscapingNonAscii(char* out, std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) {
      out = writeEscaped(out, c);
    } else {
      *out++ = static_cast<char>(c);
    }
  }
  return out;
}

std::size_t nonAsciiEscapedSize(std::string_view text) {
  std::size_t size = text.size();
  for (unsigned char c : text) size += c >= 0x80 ? 2 : 0;
  return size;
}

// The Location value: the request's own scheme and authority (absolute form only), the path
// escaped for a URL, then the raw query, with any non-ASCII byte of the raw parts escaped so
// that the header stays ASCII.
std::string location(const Target& target, std::string_view path) {
  std::size_t size = nonAsciiEscapedSize(target.origin) + path.size();
  for (unsigned char c : path) size += kKeptInPath[c] ? 0 : 2;
  if (target.hasQuery) size += 1 + nonAsciiEscapedSize(target.query);
  std::string out;
  out.resize_and_overwrite(size, [&](char* data, std::size_t) {
    char* at = writeEscapingNonAscii(data, target.origin);
    for (unsigned char c : path) {
      if (kKeptInPath[c]) {
        *at++ = static_cast<char>(c);
      } else {
        at = writeEscaped(at, c);
      }
    }
    if (target.hasQuery) {
      *at++ = '?';
      writeEscapingNonAscii(at, target.query);
    }
    return size;
  });
  return out;
}

// The HTML entity of each byte that needs one, else empty.
constexpr std::array<std::string_view, 256> kHtmlEntities = [] {
  std::array<std::string_view, 256> entities{};
  entities['&'] = "&amp;";
  entities['<'] = "&lt;";
  entities['>'] = "&gt;";
  entities['"'] = "&#34;";
  entities['\''] = "&#39;";
  return entities;
}();

// prefix, text with HTML's special characters escaped, suffix: in one string of its exact size.
std::string htmlEscaped(std::string_view prefix, std::string_view text, std::string_view suffix) {
  std::size_t size = prefix.size() + text.size() + suffix.size();
  for (unsigned char c : text) {
    if (!kHtmlEntities[c].empty()) size += kHtmlEntities[c].size() - 1;
  }
  std::string out;
  out.resize_and_overwrite(size, [&](char* data, std::size_t) {
    char* at = std::copy(prefix.begin(), prefix.end(), data);
    for (unsigned char c : text) {
      const std::string_view entity = kHtmlEntities[c];
      if (entity.empty()) {
        *at++ = static_cast<char>(c);
      } else {
        at = std::copy(entity.begin(), entity.end(), at);
      }
    }
    std::copy(suffix.begin(), suffix.end(), at);
    return size;
  });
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
