// Raw bytes from one client connection through the server's request handling, in process: the
// request parser, the handler with the two endpoints, the response head. The connection loop of
// the server is followed step for step (without sockets), and the client closes once it has
// sent everything. Whatever the bytes, what goes back must be a sequence of well-formed
// responses, each framed so that the client can find its end, ending either with the client's
// close or with a response that closes the connection; and every answer must be the right one
// for what was asked where that is known: the scrape body, the 404, the redirect to a clean
// path, the malformed-request reply.
//
// The bytes are served twice: as fast as the server reads them, and in pieces the input
// chooses. Both must give the same steps and the same responses, since a client's bytes may
// arrive split anywhere. An input whose first byte is below 0x20 opens with that many piece
// lengths (each byte one piece of 1 to 256 bytes, taken in turn); any other input is all
// request bytes, sent byte by byte.
//
// g++ 12 reports Beast's boost::none content length as maybe-uninitialized at -O2 with
// sanitizers (a false positive inside the header); it must be silenced before Beast is seen.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "fuzz/check.h"
#include "http/debug_vars.h"
#include "http/message.h"
#include "http/metrics_endpoint.h"
#include "http/negotiation.h"
#include "http/request_input.h"
#include "http/request_reader.h"
#include "http/router.h"
#include "http/wire.h"
#include "metrics/format.h"

namespace {

using namespace voltkeeper;
using namespace voltkeeper::http;
using fuzz::printable;

constexpr size_t kMaxInput = 65536;
// The server allows 1 MiB plus 4 KiB of header; a small limit here lets the fuzzer reach the
// 431 path with short inputs. The path itself is the same.
constexpr size_t kHeaderLimit = 4096;
// Likewise a small drain limit, so that bodies reach it: a body the handler does not want is
// read and dropped up to this many bytes, framing included.
constexpr uint64_t kDrainLimit = 2048;
constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

// A fixed registry content, so that every scrape's body is known in advance.
metrics::Gathered fixedFamilies() {
  using namespace metrics;
  Gathered gathered;
  MetricFamily charge{"battery_charge", "Current battery charge (percent)", MetricType::kGauge, {}};
  Metric value;
  value.gauge = GaugeValue{95.5};
  charge.metric.push_back(value);
  MetricFamily cpu{"process_cpu_seconds_total",
                   "Total user and system CPU time spent in seconds.",
                   MetricType::kCounter,
                   {}};
  Metric seconds;
  seconds.label.push_back(LabelPair{"mode", "a\"b\\c\nd"});
  seconds.counter = CounterValue{1234567};
  cpu.metric.push_back(seconds);
  gathered.families = {charge, cpu};
  return gathered;
}

const Routes& routes() {
  static const Routes table = [] {
    Routes r;
    r.install("/metrics",
              [](const Request& request) { return serveMetrics(request, fixedFamilies); });
    r.install("/debug/vars", [](const Request&) {
      return serveDebugVars({"voltkeeper", "-ups", "x"});
    });
    return r;
  }();
  return table;
}

std::string expectedBody(metrics::Format format) {
  std::string out;
  for (const auto& family : fixedFamilies().families) {
    if (!metrics::encode(family, format, out)) fuzz::failCheck("encode", __FILE__, __LINE__, "");
  }
  return out;
}

// What checking an answer needs of its request, kept after the connection's buffer has moved on.
struct Asked {
  std::string method;
  unsigned version = 11;
  std::string accept;
  std::string acceptEncoding;
};

struct Exchange {
  Asked request;  // empty when the request could not be read
  bool readable = false;
  Response response;
  std::string wire;  // what the server writes for it
};

// How many bytes each read of the server gets: as many as it has room for, or at most the next
// of the plan's piece lengths (one byte each when the plan is empty).
struct Pieces {
  bool whole = false;
  std::string_view plan;
  size_t next = 0;

  size_t take(size_t room) {
    if (whole) return room;
    size_t piece = plan.empty() ? 1 : static_cast<uint8_t>(plan[next++ % plan.size()]) + 1u;
    return std::min(room, piece);
  }
};

// Feeds the client's bytes to the input as the server's reads would, in pieces no larger than
// the space it offers, until step() has an answer; the client closes once it has sent all.
template <class StepFn>
RequestInput::Step feed(RequestInput& input, std::string_view& rest, Pieces& pieces, StepFn step) {
  for (;;) {
    RequestInput::Step next = step();
    FUZZ_CHECK(input.capacity() <= kHeaderLimit, "the read buffer grew past its bound");
    if (next != RequestInput::Step::kNeedMore) return next;
    if (rest.empty()) {
      input.closed();
      continue;
    }
    boost::asio::mutable_buffer space = input.space();
    FUZZ_CHECK(space.size() > 0, "no room to read while more is wanted");
    size_t n = std::min(pieces.take(space.size()), rest.size());
    std::memcpy(space.data(), rest.data(), n);
    input.received(n);
    rest.remove_prefix(n);
  }
}

struct Served {
  std::vector<RequestInput::Step> steps;  // every step that was not "need more", in order
  std::vector<Exchange> exchanges;
};

// The server's connection loop over bytes the client sent in full before it closed.
Served serveConnection(std::string_view rest, Pieces pieces) {
  using Step = RequestInput::Step;
  Served served;
  RequestInput input({kHeaderLimit, kDrainLimit});
  auto stepOf = [&](auto fn) {
    Step step = feed(input, rest, pieces, fn);
    served.steps.push_back(step);
    return step;
  };
  while (true) {
    Step step = stepOf([&] { return input.readHeader(); });
    if (step == Step::kEnd || step == Step::kAbandoned) return served;  // no answer
    Exchange exchange;
    if (step != Step::kRequest) {
      if (step == Step::kTooLarge) {
        exchange.response = bareError(431);
      } else if (step == Step::kPreface) {
        exchange.response.status = 400;
        exchange.response.close = true;
      } else {
        FUZZ_CHECK(step == Step::kMalformed, "unexpected step reading a header");
        exchange.response = bareError(400);
      }
      exchange.wire = serializeHead(exchange.response, 11, kDate);
      if (exchange.response.bare || !exchange.response.omitBody) {
        exchange.wire += exchange.response.body;
      }
      served.exchanges.push_back(std::move(exchange));
      return served;
    }
    const Request& request = input.request();
    exchange.request = {std::string(request.method), request.version,
                        std::string(request.field("Accept")),
                        std::string(request.field("Accept-Encoding"))};
    exchange.readable = true;
    exchange.response = handle(request, routes());
    bool expectsContinue = request.fieldHasToken("Expect", "100-continue");
    input.releaseHeader();
    Response& response = exchange.response;
    if (input.bodyPending() && !response.close) {
      if (input.bodyTooLong() || expectsContinue) {
        response.close = true;
      } else if (stepOf([&] { return input.drainBody(); }) != Step::kBodyDone) {
        response.close = true;
      }
    }
    exchange.wire = serializeHead(response, exchange.request.version, kDate);
    if (response.bare || !response.omitBody) exchange.wire += response.body;
    bool close = response.close;
    served.exchanges.push_back(std::move(exchange));
    if (close) return served;
    input.nextRequest();
  }
}

// Whether two exchanges read the same request and gave it the same answer. The debug variables
// document reports the process's own memory, which changes from one run to the next: its body
// and length are left out.
bool sameAnswer(const Exchange& a, const Exchange& b) {
  const Asked& x = a.request;
  const Asked& y = b.request;
  if (a.readable != b.readable || x.method != y.method || x.version != y.version ||
      x.accept != y.accept || x.acceptEncoding != y.acceptEncoding) {
    return false;
  }
  const Response& r = a.response;
  const Response& q = b.response;
  if (r.status != q.status || r.fields != q.fields || r.omitBody != q.omitBody ||
      r.close != q.close || r.bare != q.bare) {
    return false;
  }
  for (const auto& [name, value] : r.fields) {
    if (equalsIgnoreCase(name, "Content-Type") && value.starts_with("application/json")) {
      return true;
    }
  }
  return a.wire == b.wire;
}

std::string describe(const std::vector<RequestInput::Step>& steps) {
  static constexpr const char* kNames[] = {"need more", "request",   "end",
                                           "abandoned", "malformed", "too large",
                                           "preface",   "body done", "body failed"};
  std::string out;
  for (RequestInput::Step step : steps) {
    out += out.empty() ? "" : ", ";
    out += kNames[static_cast<size_t>(step)];
  }
  return out;
}

// The parser's own verdict on the first header, given every byte within the limit in one
// piece: whether the header is complete, and whether it refused the bytes (an over-long header
// aside). The input's scan of the bytes as they arrive must accept what this accepts.
struct Verdict {
  bool complete = false;
  bool refused = false;
};

Verdict parserVerdict(std::string_view bytes) {
  RequestReader reader;
  reader.header_limit(static_cast<uint32_t>(kHeaderLimit));
  reader.body_limit(std::numeric_limits<uint64_t>::max());
  bytes = bytes.substr(0, kHeaderLimit);
  reader.parsing(bytes.data(), bytes.size());
  boost::beast::error_code ec;
  reader.put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
  namespace bhttp = boost::beast::http;
  return {!ec && reader.is_header_done(),
          ec && ec != bhttp::error::need_more && ec != bhttp::error::header_limit};
}

// ---- an independent reader of the response bytes --------------------------------------------

struct Head {
  std::string version;
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> fields;
  size_t size = 0;  // bytes through the empty line

  std::vector<std::string> all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [key, value] : fields) {
      if (equalsIgnoreCase(key, name)) out.push_back(value);
    }
    return out;
  }
  std::optional<std::string> one(std::string_view name) const {
    auto values = all(name);
    if (values.size() != 1) return std::nullopt;
    return values[0];
  }
};

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::optional<Head> readHead(std::string_view wire, std::string& why) {
  Head head;
  size_t end = wire.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    why = "no end of header";
    return std::nullopt;
  }
  head.size = end + 4;
  std::string_view block = wire.substr(0, end + 2);
  size_t lineEnd = block.find("\r\n");
  std::string_view statusLine = block.substr(0, lineEnd);
  block.remove_prefix(lineEnd + 2);
  if (statusLine.size() < 12 ||
      !(statusLine.starts_with("HTTP/1.1 ") || statusLine.starts_with("HTTP/1.0 "))) {
    why = "bad status line";
    return std::nullopt;
  }
  head.version = std::string(statusLine.substr(0, 8));
  for (size_t i = 9; i < 12; ++i) {
    if (statusLine[i] < '0' || statusLine[i] > '9') {
      why = "bad status code";
      return std::nullopt;
    }
    head.status = head.status * 10 + (statusLine[i] - '0');
  }
  if (statusLine.size() > 12) {
    if (statusLine[12] != ' ') {
      why = "no space after the status code";
      return std::nullopt;
    }
    head.reason = std::string(statusLine.substr(13));
  }
  while (!block.empty()) {
    lineEnd = block.find("\r\n");
    std::string_view line = block.substr(0, lineEnd);
    block.remove_prefix(lineEnd + 2);
    size_t colon = line.find(": ");
    if (colon == std::string_view::npos || colon == 0 ||
        !std::all_of(line.begin(), line.begin() + static_cast<long>(colon), isTokenChar)) {
      why = "bad field line " + printable(line);
      return std::nullopt;
    }
    std::string_view value = line.substr(colon + 2);
    for (char c : value) {
      if (c == '\r' || c == '\n' || c == '\0') {
        why = "control byte in field " + printable(line);
        return std::nullopt;
      }
    }
    head.fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return head;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 &&
        hexDigit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::optional<std::string> gunzip(std::string_view body) {
  if (body.size() < 18 || !body.starts_with("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff")) {
    return std::nullopt;
  }
  uint32_t size = 0;
  for (int i = 3; i >= 0; --i) size = size << 8 | static_cast<uint8_t>(body[body.size() - 4 + i]);
  std::string out(size, '\0');
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  size_t actual = 0;
  auto r = libdeflate_gzip_decompress(d, body.data(), body.size(), out.data(), out.size(), &actual);
  libdeflate_free_decompressor(d);
  if (r != LIBDEFLATE_SUCCESS || actual != size) return std::nullopt;
  return out;
}

void checkAnswer(const Exchange& exchange, const Head& head, std::string_view body,
                 const std::string& where) {
  const Asked& request = exchange.request;
  const Response& response = exchange.response;
  auto contentType = head.one("Content-Type");
  static const metrics::Format kFormats[] = {
      metrics::Format::kText, metrics::Format::kProtoDelimited, metrics::Format::kProtoText,
      metrics::Format::kProtoCompact};
  if (head.status == 200 && contentType) {
    for (metrics::Format format : kFormats) {
      if (*contentType != metrics::contentType(format)) continue;
      // A scrape: the negotiated format, gzip exactly when offered, the whole body.
      FUZZ_CHECK(format == negotiateFormat(request.accept), where + "wrong format");
      bool gzip = gzipAccepted(request.acceptEncoding);
      FUZZ_CHECK(gzip == (head.one("Content-Encoding") == "gzip"), where + "gzip decision");
      if (response.omitBody) return;
      std::optional<std::string> plain = gzip ? gunzip(body) : std::string(body);
      FUZZ_CHECK(plain.has_value(), where + "bad gzip stream");
      FUZZ_CHECK(*plain == expectedBody(format), where + "scrape body " + printable(*plain));
      return;
    }
  }
  if (head.status == 301) {
    auto location = head.one("Location");
    FUZZ_CHECK(location.has_value(), where + "301 without Location");
    for (char c : *location) {
      FUZZ_CHECK(c > 0x20 && c < 0x7f, where + "Location " + printable(*location));
    }
    // An absolute-form target keeps its scheme and authority; the path follows them.
    std::string_view target = *location;
    if (size_t scheme = target.find("://");
        scheme != std::string_view::npos && !target.starts_with("/")) {
      size_t slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    FUZZ_CHECK(target.starts_with("/"), where + "Location " + printable(*location));
    // Following the redirect must not redirect again.
    std::string path = percentDecode(target.substr(0, target.find('?')));
    FUZZ_CHECK(cleanPath(path) == path,
               where + "Location " + printable(*location) + " is not clean");
    if (request.method == "GET") {
      std::string_view open = "<a href=\"";
      std::string_view close = "\">Moved Permanently</a>.\n\n";
      FUZZ_CHECK(body.starts_with(open) && body.ends_with(close) &&
                     body.substr(open.size(), body.size() - open.size() - close.size())
                             .find_first_of("\"<>") == std::string_view::npos,
                 where + "redirect body " + printable(body));
    }
  }
  if (head.status == 404 && !response.omitBody) {
    FUZZ_CHECK(body == "404 page not found\n", where + "404 body " + printable(body));
    FUZZ_CHECK(head.one("X-Content-Type-Options") == "nosniff", where + "404 without nosniff");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return -1;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view plan;
  if (!input.empty() && static_cast<uint8_t>(input[0]) < 0x20) {
    plan = input.substr(1, static_cast<uint8_t>(input[0]));
    input.remove_prefix(1 + plan.size());
  }
  Served whole = serveConnection(input, Pieces{true, {}});
  Served split = serveConnection(input, Pieces{false, plan});
  FUZZ_CHECK(describe(split.steps) == describe(whole.steps),
             "steps for " + printable(input) + " in pieces " + printable(plan) + ": " +
                 describe(split.steps) + " against " + describe(whole.steps) + " read whole");
  FUZZ_CHECK(split.exchanges.size() == whole.exchanges.size(), "answers differ in number");
  for (size_t i = 0; i < whole.exchanges.size(); ++i) {
    FUZZ_CHECK(sameAnswer(split.exchanges[i], whole.exchanges[i]),
               "response " + std::to_string(i) + " to " + printable(input) + " in pieces " +
                   printable(plan) + ": " + printable(split.exchanges[i].wire) + " against " +
                   printable(whole.exchanges[i].wire) + " read whole");
  }
  const Verdict verdict = parserVerdict(input);
  const RequestInput::Step first = whole.steps.front();
  FUZZ_CHECK(verdict.complete == (first == RequestInput::Step::kRequest),
             "first header of " + printable(input) + ": " + describe({first}) +
                 (verdict.complete ? ", the parser reads it whole" : ", the parser waits"));
  FUZZ_CHECK(
      !verdict.refused || first == RequestInput::Step::kMalformed ||
          first == RequestInput::Step::kPreface,
      "first header of " + printable(input) + ": " + describe({first}) + ", the parser refuses it");

  const std::vector<Exchange>& exchanges = whole.exchanges;
  for (size_t i = 0; i < exchanges.size(); ++i) {
    const Exchange& exchange = exchanges[i];
    const Response& response = exchange.response;
    std::string where = "response " + std::to_string(i) + " to " + printable(input) + ", wire " +
                        printable(exchange.wire) + ": ";
    FUZZ_CHECK(!response.close || i + 1 == exchanges.size(), where + "answered after closing");
    std::string why;
    std::optional<Head> head = readHead(exchange.wire, why);
    FUZZ_CHECK(head.has_value(), where + why);
    std::string_view body = std::string_view(exchange.wire).substr(head->size);

    if (response.bare) {
      // The malformed-request reply: its status text as status line and body, framed by the
      // close that follows.
      FUZZ_CHECK(head->version == "HTTP/1.1" && (head->status == 400 || head->status == 431),
                 where + "bare reply status");
      FUZZ_CHECK(std::to_string(head->status) + " " + head->reason == body, where + "bare body");
      FUZZ_CHECK(head->one("Connection") == "close" &&
                     head->one("Content-Type") == "text/plain; charset=utf-8",
                 where + "bare reply fields");
      FUZZ_CHECK(i + 1 == exchanges.size(), where + "bare reply does not end the connection");
      continue;
    }
    unsigned version = exchange.readable ? exchange.request.version : 11;
    FUZZ_CHECK(head->version == (version >= 11 ? "HTTP/1.1" : "HTTP/1.0"), where + "version");
    FUZZ_CHECK(head->reason == statusText(head->status) && !head->reason.empty(),
               where + "reason phrase");
    auto length = head->one("Content-Length");
    FUZZ_CHECK(length.has_value(), where + "not exactly one Content-Length");
    FUZZ_CHECK(*length == std::to_string(response.body.size()),
               where + "Content-Length differs from the body");
    FUZZ_CHECK(body.size() == (response.omitBody ? 0 : response.body.size()),
               where + "body bytes differ from what the head announces");
    FUZZ_CHECK(head->one("Date") == std::string(kDate), where + "no Date");
    // The client's view of whether the connection goes on must match the server's.
    auto connection = head->all("Connection");
    bool saysClose = std::find(connection.begin(), connection.end(), "close") != connection.end();
    bool saysKeepAlive =
        std::find(connection.begin(), connection.end(), "keep-alive") != connection.end();
    bool persists = version >= 11 ? !saysClose : saysKeepAlive;
    FUZZ_CHECK(persists == !response.close, where + "Connection field contradicts the close");
    if (exchange.readable) checkAnswer(exchange, *head, body, where);
  }
  return 0;
}
