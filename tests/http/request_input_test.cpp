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
  std::string_view bytes;
  bool closeAtEnd = true;
  std::vector<std::size_t> cuts = {};
  std::size_t sent = 0;

  bool done() const { return sent == bytes.size(); }
  std::size_t fed() const { return sent; }
  // The most the next read may take: up to the next cut.
  std::size_t piece() const {
    auto cut = std::upper_bound(cuts.begin(), cuts.end(), sent);
    return (cut == cuts.end() ? bytes.size() : *cut) - sent;
  }
};

// Offers the sender's bytes as a socket would, in pieces no larger than the space it gives, until
// step() has an answer; once the bytes are used up the client closes, if it does. Checks the
// buffer's bound at every step.
template <class StepFn>
Step feed(RequestInput& input, Sender& client, StepFn step, std::size_t bound = kLimits.header) {
  for (int rounds = 0; rounds < 100000; ++rounds) {
    Step next = step();
    EXPECT_LE(input.capacity(), bound);
    if (next != Step::kNeedMore) return next;
    if (client.done()) {
      if (!client.closeAtEnd) return next;
      input.closed();
      continue;
    }
    boost::asio::mutable_buffer space = input.space();
    EXPECT_GT(space.size(), 0u);
    std::size_t n = std::min(space.size(), client.piece());
    std::memcpy(space.data(), client.bytes.data() + client.sent, n);
    input.received(n);
    client.sent += n;
  }
  ADD_FAILURE() << "no answer";
  return Step::kNeedMore;
}

template <class StepFn>
Step feed(RequestInput& input, std::string_view& bytes, StepFn step, bool closeAtEnd = true,
          std::size_t bound = kLimits.header) {
  Sender client{bytes, closeAtEnd};
  Step next = feed(input, client, step, bound);
  bytes.remove_prefix(client.sent);
  return next;
}

Step headerOf(std::string_view bytes, bool closeAtEnd = true) {
  RequestInput input(kLimits);
  return feed(
      input, bytes, [&] { return input.readHeader(); }, closeAtEnd);
}

TEST(RequestInput, ReadsHeadersWithinTheirLimit) {
  const std::string start = "GET / HTTP/1.1\r\nHost: x\r\nX: ";
  const std::size_t fill = kLimits.header - start.size() - 4;
  struct Case {
    const char* label;
    std::string bytes;
    bool closeAtEnd;
    Step want;
  };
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
  EXPECT_EQ(request.fieldCount("Host"), 2u);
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
  constexpr std::size_t kBound = RequestInput::kHeaderLimit;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string first = chunked + c.body;
    const std::string bytes = first + next;
    RequestInput input;
    Sender client{bytes, false};
    ASSERT_EQ(feed(
                  input, client, [&] { return input.readHeader(); }, kBound),
              Step::kRequest);
    input.releaseHeader();
    ASSERT_EQ(feed(
                  input, client, [&] { return input.drainBody(); }, kBound),
              Step::kBodyDone);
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

}  // namespace
}  // namespace voltkeeper::http
