/*
 * Plays the client of a connection against an in-memory RequestInput and checks the steps it
 * answers, the request it exposes and the capacity it holds. A Sender keeps the bytes still to
 * come, and feed() moves them into the input's own space until the step function passed to it has
 * an answer. Tests that go past one header keep one input and one order: readHeader() until
 * kRequest, releaseHeader(), drainBody() if there is a body, then nextRequest() before the next
 * readHeader(). Bytes read ahead stay in the input between these phases, so a later phase may
 * answer without another read.
 */
#include "http/request_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace voltkeeper::http {
namespace {

using Step = RequestInput::Step;

// Small limits, so that the bounds are reached with small inputs; the logic is the same.
constexpr RequestInput::Limits kLimits{256, 128};

// The client's side of the connection: the bytes it sends, in pieces that end at the given cuts
// (offsets into the bytes, ascending), and whether it closes once all is sent.
struct Sender {
  // This is a view, so the string behind it must outlive the Sender. No cut may lie beyond its
  // size, or piece() would reach past the end of the bytes.
  std::string_view bytes;
  bool closeAtEnd = true;
  std::vector<std::size_t> cuts = {};
  // Kept when one Sender goes through several calls of feed(), so a later phase goes on where the
  // last one stopped.
  std::size_t sent = 0;

  bool done() const { return sent == bytes.size(); }
  std::size_t fed() const { return sent; }
  // The most the next read may take: up to the next cut.
  std::size_t piece() const {
    // upper_bound finds the first cut beyond sent, so a cut just reached is not taken again, which
    // would give an empty piece. With 12 bytes and a cut at 5, the pieces are 5 and then 12 - 5 =
    // 7 bytes.
    auto cut = std::upper_bound(cuts.begin(), cuts.end(), sent);
    return (cut == cuts.end() ? bytes.size() : *cut) - sent;
  }
};

// Offers the sender's bytes as a socket would, in pieces no larger than the space it gives, until
// step() has an answer; once the bytes are used up the client closes, if it does. Checks the
// buffer's bound at every step.
template <class StepFn>
Step feed(RequestInput& input, Sender& client, StepFn step, std::size_t bound = kLimits.header) {
  // The cap turns an input that asks for more forever, even after closed(), into a test failure
  // instead of a hang.
  for (int rounds = 0; rounds < 100000; ++rounds) {
    // The step is asked before any read, because bytes left over from the previous phase may
    // already hold the answer.
    Step next = step();
    EXPECT_LE(input.capacity(), bound);
    if (next != Step::kNeedMore) return next;
    // With nothing left to send, an open client makes kNeedMore the final answer. A closing one
    // reports the close and has the step asked again, which is how the empty input of "closed
    // between requests" gets to kEnd.
    if (client.done()) {
      if (!client.closeAtEnd) return next;
      input.closed();
      continue;
    }
    // Must be asked before space(), which may change the capacity: the prediction is compared with
    // what the input really holds afterwards.
    const std::size_t predicted = input.capacityForSpace();
    boost::asio::mutable_buffer space = input.space();
    EXPECT_GT(space.size(), 0u);
    EXPECT_EQ(input.capacity(), predicted) << "what a read makes the connection hold";
    // The client is not done here and the space is expected to be non-empty, so n is above zero
    // and each read makes progress. It may be less than the space given, hence received(n).
    std::size_t n = std::min(space.size(), client.piece());
    std::memcpy(space.data(), client.bytes.data() + client.sent, n);
    input.received(n);
    client.sent += n;
  }
  ADD_FAILURE() << "no answer";
  return Step::kNeedMore;
}

// For callers that hold a plain view: it is cut down by what was sent, so the same variable can be
// passed on for the next phase. What was sent can be more than the step used; the rest waits
// inside the input.
template <class StepFn>
Step feed(RequestInput& input, std::string_view& bytes, StepFn step, bool closeAtEnd = true,
          std::size_t bound = kLimits.header) {
  Sender client{bytes, closeAtEnd};
  Step next = feed(input, client, step, bound);
  bytes.remove_prefix(client.sent);
  return next;
}

// The view is passed by value, so the cutting down done by feed() does not reach the caller's
// bytes.
Step headerOf(std::string_view bytes, bool closeAtEnd = true) {
  RequestInput input(kLimits);
  return feed(
      input, bytes, [&] { return input.readHeader(); }, closeAtEnd);
}

TEST(RequestInput, ReadsHeadersWithinTheirLimit) {
  const std::string start = "GET / HTTP/1.1\r\nHost: x\r\nX: ";
  // The 4 stands for the closing "\r\n\r\n". start has 28 bytes, so fill is 256 - 28 - 4 = 224 and
  // the first case is exactly 256 bytes long, blank line included; the second has 257.
  const std::size_t fill = kLimits.header - start.size() - 4;
  struct Case {
    const char* label;
    std::string bytes;
    bool closeAtEnd;
    Step want;
  };
  // The client stays open in the cases that must be refused, so an input that waited for more
  // bytes would show up as kNeedMore instead of the wanted step.
  const Case cases[] = {
      {"at the limit", start + std::string(fill, 'a') + "\r\n\r\n", false, Step::kRequest},
      {"one byte over", start + std::string(fill + 1, 'a') + "\r\n\r\n", false, Step::kTooLarge},
      {"endless, never sent whole", start + std::string(10 * kLimits.header, 'a'), false,
       Step::kTooLarge},
      {"malformed", "GET / HTTP/1.1\r\nbad field\r\n\r\n", false, Step::kMalformed},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", false, Step::kPreface},
      {"closed between requests", "", true, Step::kEnd},
      {"closed mid-header", "GET / HTTP/1.1\r\nHo", true, Step::kAbandoned},
      {"incomplete, still open", "GET / HTTP/1.1\r\n", false, Step::kNeedMore},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(headerOf(c.bytes, c.closeAtEnd), c.want) << c.label;
  }
}

struct Drained {
  Step step;
  std::string next;  // the target of the request after the body, when there is one
};

// Reading a second header shows that the drain stopped at the exact end of the body: one byte too
// many or too few would spoil the request line that follows.
Drained drain(std::string_view bytes, bool closeAtEnd) {
  RequestInput input(kLimits);
  Step step = feed(
      input, bytes, [&] { return input.readHeader(); }, closeAtEnd);
  if (step != Step::kRequest) return {step, {}};
  input.releaseHeader();
  step = feed(
      input, bytes, [&] { return input.drainBody(); }, closeAtEnd);
  if (step != Step::kBodyDone) return {step, {}};
  input.nextRequest();
  if (feed(
          input, bytes, [&] { return input.readHeader(); }, closeAtEnd) != Step::kRequest) {
    return {step, "<none>"};
  }
  // Copied into a string because the input that the target is read from ends with this function.
  return {step, std::string(input.request().target)};
}

TEST(RequestInput, DrainsBodiesWithinTheLimitFramingIncluded) {
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* label;
    std::string bytes;
    bool closeAtEnd;
    Step want;
    std::string next;
  };
  // Chunk sizes are hexadecimal: 81 announces 129 bytes, one over the limit of 128. It must fail
  // on the size line alone, as no data follows and the client stays open. The well-formed chunked
  // body takes 29 bytes with its extension, trailer and line ends, so its framing fits the same
  // limit.
  const Case cases[] = {
      {"sized body", post + "Content-Length: 5\r\n\r\nhello" + next, false, Step::kBodyDone,
       "/next"},
      {"sized body at the limit",
       post + "Content-Length: 128\r\n\r\n" + std::string(128, 'b') + next, false, Step::kBodyDone,
       "/next"},
      {"chunked body", chunked + "5;ext=1\r\nhello\r\n0\r\nX-T: 1\r\n\r\n" + next, false,
       Step::kBodyDone, "/next"},
      {"chunked data within the limit, framing over it",
       chunked +
           [] {
             std::string body;
             for (int i = 0; i < 30; ++i) body += "1\r\na\r\n";  // 30 bytes of data in 180
             return body + "0\r\n\r\n";
           }(),
       false, Step::kBodyFailed, ""},
      {"chunk-size line that never ends", chunked + "1;" + std::string(100000, 'a'), false,
       Step::kBodyFailed, ""},
      {"trailer that never ends",
       chunked + "0\r\n" +
           [] {
             // 80000 bytes in short, complete lines: a bound on the length of one line would not
             // stop them, only one on the total.
             std::string t;
             for (int i = 0; i < 10000; ++i) t += "X-a: b\r\n";
             return t;
           }(),
       false, Step::kBodyFailed, ""},
      {"chunk over the limit", chunked + "81\r\n", false, Step::kBodyFailed, ""},
      {"malformed chunk", chunked + "zz\r\n", false, Step::kBodyFailed, ""},
      {"cut short", post + "Content-Length: 5\r\n\r\nhel", true, Step::kBodyFailed, ""},
  };
  for (const Case& c : cases) {
    Drained got = drain(c.bytes, c.closeAtEnd);
    EXPECT_EQ(got.step, c.want) << c.label;
    EXPECT_EQ(got.next, c.next) << c.label;
  }
}

TEST(RequestInput, KeepsOnlyTheFieldsHandlingReads) {
  std::string bytes = "GET /m HTTP/1.1\r\nHost: a\r\nAccept: first\r\nAccept: second\r\n";
  // Each round adds 41 bytes, 82000 in all, which is why this input gets a header limit of 1 <<
  // 20. Host and Connection are repeated because they are fields that are kept, so only a cap on
  // their number keeps the list short.
  for (int i = 0; i < 2000; ++i) bytes += "X-Filler: 1\r\nConnection: other\r\nHost: b\r\n";
  bytes +=
      "Expect: 100-continue\r\nConnection: x, Close\r\nAccept-Encoding: gzip\r\n"
      "Connection: close\r\nX-Folded: a\r\n b\r\n\r\n";
  RequestInput input({1 << 20, 128});
  std::string_view rest = bytes;
  ASSERT_EQ(feed(
                input, rest, [&] { return input.readHeader(); }, true, 1 << 20),
            Step::kRequest);
  const Request& request = input.request();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/m");
  EXPECT_EQ(request.field("Accept"), "first");
  EXPECT_EQ(request.field("accept-encoding"), "gzip");
  // Two of the 2001 Host fields remain, enough to tell a repeated Host from a single one.
  EXPECT_EQ(request.fieldCount("Host"), 2u);
  // The 2000 "Connection: other" lines come first, so keeping just the first field of that name,
  // as is expected for Accept, would lose the close.
  EXPECT_TRUE(request.fieldHasToken("Connection", "close"));
  EXPECT_FALSE(request.fieldHasToken("Connection", "keep-alive"));
  EXPECT_TRUE(request.fieldHasToken("Expect", "100-continue"));
  EXPECT_EQ(request.fields.size(), 6u);  // Host twice, Accept, Expect, Connection, Accept-Encoding
}

TEST(RequestInput, GivesBackTheBufferOfALargeHeader) {
  std::string bytes = "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(500000, 'a') + "\r\n\r\n" +
                      "GET /after HTTP/1.1\r\nHost: x\r\n\r\n";
  RequestInput input({1 << 20, 128});
  std::string_view rest = bytes;
  ASSERT_EQ(feed(
                input, rest, [&] { return input.readHeader(); }, false, 1 << 20),
            Step::kRequest);
  // Asked while the header is still held. The second header, of 32 bytes, must turn the answer
  // back to false, so it describes the current header and not the whole connection.
  EXPECT_TRUE(input.largeHeader());
  input.releaseHeader();
  EXPECT_LE(input.capacity(), RequestInput::kIdleBufferLimit);
  input.nextRequest();
  ASSERT_EQ(feed(
                input, rest, [&] { return input.readHeader(); }, false, 1 << 20),
            Step::kRequest);
  EXPECT_EQ(input.request().target, "/after");
  EXPECT_FALSE(input.largeHeader());
}

// While the response is written and between requests, the buffer holds at most
// kIdleBufferLimit beyond the bytes of the next request already read, also after a body that
// made it grow: a chunk-size line or trailer is held whole until it ends.
TEST(RequestInput, KeepsTheIdleBoundAfterABody) {
  const std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string longText(200000, 'a');
  struct Case {
    const char* label;
    std::string body;
  };
  const Case cases[] = {
      {"long chunk extension", "5;ext=" + longText + "\r\nhello\r\n0\r\n\r\n"},
      {"long trailer", "5\r\nhello\r\n0\r\nX-T: " + longText + "\r\n\r\n"},
  };
  // The input below is built with its default limits, so feed() needs this bound instead of its
  // own default, the 256 bytes of kLimits.
  constexpr std::size_t kBound = RequestInput::kHeaderLimit;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string first = chunked + c.body;
    const std::string bytes = first + next;
    RequestInput input;
    // One Sender serves all three calls of feed(), so fed() counts the bytes of the whole
    // connection.
    Sender client{bytes, false};
    ASSERT_EQ(feed(
                  input, client, [&] { return input.readHeader(); }, kBound),
              Step::kRequest);
    input.releaseHeader();
    ASSERT_EQ(feed(
                  input, client, [&] { return input.drainBody(); }, kBound),
              Step::kBodyDone);
    // These are the bytes of the next request that arrived along with the end of the body. Once
    // the body is done at least first.size() bytes were fed, so the unsigned subtraction cannot
    // wrap. Nothing is read before the second check, so the figure holds for both.
    const std::size_t unread = client.fed() - first.size();
    EXPECT_LE(input.capacity(), RequestInput::kIdleBufferLimit + unread) << "while answering";
    input.nextRequest();
    EXPECT_LE(input.capacity(), RequestInput::kIdleBufferLimit + unread) << "between requests";
    ASSERT_EQ(feed(
                  input, client, [&] { return input.readHeader(); }, kBound),
              Step::kRequest);
    EXPECT_EQ(input.request().target, "/next");
  }
}

// A client whose every header is a little over the idle limit: the buffer holds each in less
// than twice the limit (a block of twice the limit is one the allocator maps and unmaps again
// for every request) and keeps within its bound between them.
TEST(RequestInput, HoldsHeadersJustOverTheIdleLimitInLessThanTwiceIt) {
  // Each request is kIdleBufferLimit + 1032 bytes long: the 1000 extra, 28 bytes before the
  // value's filler and the 4 that close the header.
  const std::string one =
      "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(RequestInput::kIdleBufferLimit + 1000, 'a') +
      "\r\n\r\n";
  const std::string bytes = one + one + one;
  constexpr std::size_t kBound = RequestInput::kHeaderLimit;
  RequestInput input;
  Sender client{bytes, false};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(feed(
                  input, client, [&] { return input.readHeader(); }, kBound),
              Step::kRequest);
    EXPECT_LT(input.capacity(), 2 * RequestInput::kIdleBufferLimit) << "request " << i;
    input.releaseHeader();
    // After round i, i + 1 whole requests have been taken, and what was fed beyond them belongs to
    // the next one. In the last round nothing can follow, so unread is 0 and the plain idle limit
    // applies.
    const std::size_t unread = client.fed() - (i + 1) * one.size();
    EXPECT_LE(input.capacity(), RequestInput::kIdleBufferLimit + unread) << "request " << i;
    input.nextRequest();
  }
}

// The switch has no default, so a compiler can warn about a step that lacks a name; a value
// outside the enum gives "?".
std::string stepName(Step step) {
  switch (step) {
    case Step::kNeedMore:
      return "need more";
    case Step::kRequest:
      return "request";
    case Step::kEnd:
      return "end";
    case Step::kAbandoned:
      return "abandoned";
    case Step::kMalformed:
      return "malformed";
    case Step::kTooLarge:
      return "too large";
    case Step::kPreface:
      return "preface";
    case Step::kBodyDone:
      return "body done";
    case Step::kBodyFailed:
      return "body failed";
  }
  return "?";
}

// The steps of one connection as the server's loop asks for them: each request with its target,
// each body's outcome, and the step that ends the connection or waits for more.
std::vector<std::string> connectionSteps(Sender client) {
  RequestInput input(kLimits);
  std::vector<std::string> steps;
  for (;;) {
    Step step = feed(input, client, [&] { return input.readHeader(); });
    if (step != Step::kRequest) {
      steps.push_back(stepName(step));
      return steps;
    }
    // The target is copied before releaseHeader(), since it is a view and should not be relied on
    // once the header is given up.
    steps.push_back("request " + std::string(input.request().target));
    input.releaseHeader();
    if (input.bodyPending()) {
      // A body declared too long ends the run without being drained and without a step of its own,
      // so the list then stops at its request.
      if (input.bodyTooLong()) return steps;
      step = feed(input, client, [&] { return input.drainBody(); });
      steps.push_back(stepName(step));
      if (step != Step::kBodyDone) return steps;
    }
    input.nextRequest();
  }
}

// Joined into one string so that a failed comparison prints both sequences in full.
std::string describe(const std::vector<std::string>& steps) {
  std::string out;
  for (const std::string& step : steps) out += (out.empty() ? "" : ", ") + step;
  return out;
}

// A client may send its bytes in any pieces: each input gives the same steps sent whole, byte by
// byte and split in two at every position.
TEST(RequestInput, StepsDoNotDependOnHowTheBytesAreSplit) {
  using namespace std::string_literals;
  using Steps = std::vector<std::string>;
  const std::string host = "Host: x\r\n";
  struct Case {
    const char* label;
    std::string bytes;
    bool closeAtEnd;
    Steps want;
  };
  // The s suffix keeps the length of literals that contain a NUL; a plain literal would end there
  // and the case would test a shorter input. In "bare LF in a header over the limit" the LF is at
  // offset 19 + 200 = 219, within the limit of 256, so malformed must win over too large however
  // the bytes arrive.
  const Case cases[] = {
      {"pipelined requests, a chunked body and a folded field",
       "GET /a HTTP/1.1\r\n" + host + "X: caf\xc3\xa9\r\n\r\nPOST /b HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\n\r\n5;e=1\r\nhello\r\n0\r\nT: 1\r\n\r\n"
           "GET /c HTTP/1.1\r\n" +
           host + "X: a\r\n \tb\r\n\r\n",
       true,
       {"request /a", "request /b", "body done", "request /c", "end"}},
      {"complete request, client waits",
       "GET / HTTP/1.0\r\n" + host + "\r\n",
       false,
       {"request /", "need more"}},
      {"bare LF line ends", "GET / HTTP/1.1\nHost: x\n\n", false, {"malformed"}},
      {"bare LF ending a field", "GET / HTTP/1.1\r\nHost: x\n\r\n", false, {"malformed"}},
      {"bare CR in a field", "GET / HTTP/1.1\r\nHost: x\ry\r\n\r\n", false, {"malformed"}},
      {"NUL in a field", "GET / HTTP/1.1\r\nHost: x\0y\r\n\r\n"s, false, {"malformed"}},
      {"empty line before the request line",
       "\r\nGET / HTTP/1.1\r\n" + host + "\r\n",
       false,
       {"malformed"}},
      {"fold right after the request line",
       "GET / HTTP/1.1\r\n X: a\r\n" + host + "\r\n",
       false,
       {"malformed"}},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", false, {"preface"}},
      {"HTTP/2 preface's request line, then close", "PRI * HTTP/2.0\r\n", true, {"preface"}},
      {"HTTP/2 preface cut short, then close", "PRI * HTTP/2.0", true, {"malformed"}},
      {"HTTP/2.0 request line", "GET / HTTP/2.0\r\n" + host + "\r\n", false, {"malformed"}},
      {"DEL deep in a long value",
       "GET / HTTP/1.1\r\nX: " + std::string(37, 'v') + "\x7f" + "w\r\n\r\n",
       false,
       {"malformed"}},
      {"tabs and bytes above 0x7f in a long value",
       "GET /v HTTP/1.1\r\n" + host + "X: a\tb" + std::string(20, '\xe9') + "\t c" +
           std::string(30, 'z') + "\r\n\r\n",
       false,
       {"request /v", "need more"}},
      {"bad method, client waits", "GE(T / HTTP/1.1\r\n", false, {"malformed"}},
      {"bad field name, client waits", "GET / HTTP/1.1\r\nbad field\r\n", false, {"malformed"}},
      {"bad Content-Length, client waits",
       "GET / HTTP/1.1\r\nContent-Length: x\r\nHo",
       false,
       {"malformed"}},
      {"binary bytes, client waits",
       "\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03"s,
       false,
       {"malformed"}},
      {"bad field name cut short, then close", "GET / HTTP/1.1\r\nHost x", true, {"malformed"}},
      {"field cut short, then close",
       "GET / HTTP/1.1\r\n" + host + "Accept: a",
       true,
       {"abandoned"}},
      {"field cut short, client waits",
       "GET / HTTP/1.1\r\n" + host + "Accept: a",
       false,
       {"need more"}},
      {"header over the limit",
       "GET / HTTP/1.1\r\nX: " + std::string(300, 'a'),
       false,
       {"too large"}},
      {"bare LF in a header over the limit",
       "GET / HTTP/1.1\r\nX: " + std::string(200, 'a') + "\n" + std::string(100, 'a'),
       false,
       {"malformed"}},
      {"body cut short",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhel",
       true,
       {"request /", "body failed"}},
      {"bare LF in a chunk extension",
       "POST / HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\n\r\n5;a\nb\r\nhello\r\n0\r\n\r\n",
       false,
       {"request /", "body failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(describe(connectionSteps({c.bytes, c.closeAtEnd})), describe(c.want)) << "whole";
    // The cuts run from 1 to size - 1. The end needs none, since piece() falls back to the size of
    // the bytes after the last cut.
    std::vector<std::size_t> everyByte;
    for (std::size_t at = 1; at < c.bytes.size(); ++at) everyByte.push_back(at);
    EXPECT_EQ(describe(connectionSteps({c.bytes, c.closeAtEnd, everyByte})), describe(c.want))
        << "byte by byte";
    // A split at 0 or at the full size would only repeat the run with the bytes sent whole. Every
    // run starts with a fresh Sender and input, so no state carries over from one split to the
    // next.
    for (std::size_t at = 1; at < c.bytes.size(); ++at) {
      EXPECT_EQ(describe(connectionSteps({c.bytes, c.closeAtEnd, {at}})), describe(c.want))
          << "split after " << at << " bytes";
    }
  }
}

}  // namespace
}  // namespace voltkeeper::http
