#pragma once
// The read side of one connection: the bytes a client sends, held in a buffer of bounded size
// and cut into requests. No sockets: the server reads from its socket into space(), tests and
// the fuzz target feed strings the same way.
//
// What a connection's bytes give, step by step, does not depend on how they were split across
// reads: the header is checked as it arrives (HeaderScan), and the parser is given only what it
// can parse without stopping to wait for the rest.
//
// The bounds hold whatever the client sends. A request line and header block take at most
// the header limit; a longer one is refused (431). A body, which no handler reads, is read and
// dropped within the drain limit as it arrives, chunk-size lines, extensions and trailers
// included; a longer one ends the connection after the response. So the buffer never holds more
// than the header limit, and a connection that is idle or waiting on a write holds at most
// kIdleBufferLimit of capacity beyond what is still unread.
//
// One connection's coroutine uses it at a time; it has no locks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/message.h"
#include "http/request_reader.h"

namespace voltkeeper::http {

class RequestInput {
 public:
  // The request line and header block may take 1 MiB; the extra 4 KiB is slack for a client
  // whose own count of that limit differs a little from ours.
  static constexpr std::size_t kHeaderLimit = (1u << 20) + 4096;
  // A request body is read and dropped up to this size, so that the connection can carry the
  // next request; a longer body ends the connection instead.
  static constexpr std::uint64_t kDrainLimit = 256 * 1024;
  // Buffer capacity a connection keeps between requests; more is given back.
  static constexpr std::size_t kIdleBufferLimit = 64 * 1024;

  struct Limits {
    std::size_t header = kHeaderLimit;
    std::uint64_t drain = kDrainLimit;
  };

  enum class Step {
    kNeedMore,    // read into space(), then call received() or closed(), and ask again
    kRequest,     // readHeader: request() holds the header
    kEnd,         // readHeader: the client closed between requests
    kAbandoned,   // readHeader: the client left mid-header, or the connection failed
    kMalformed,   // readHeader: not a request; answer 400 and close
    kTooLarge,    // readHeader: the header is over its limit; answer 431 and close
    kPreface,     // readHeader: the HTTP/2 connection preface; answer 400 and close
    kBodyDone,    // drainBody: the body is dropped and the connection can go on
    kBodyFailed,  // drainBody: malformed, over the limit or cut short; answer, then close
  };

  RequestInput() : RequestInput(Limits{}) {}
  explicit RequestInput(Limits limits);

  // Parses the next request's header from what has arrived.
  Step readHeader();
  // The request of the last kRequest; valid until releaseHeader().
  const Request& request() const { return parser_->request(); }
  // Whether a body follows whose end has not been seen yet.
  bool bodyPending() const { return !parser_->is_done(); }
  // Whether the header announces a body longer than the drain limit.
  bool bodyTooLong() const;
  // The request has been handled: its header bytes go, and request() with them. A buffer grown
  // past kIdleBufferLimit for a large header is reallocated to that limit, or to what is left in
  // it where that is more.
  void releaseHeader();
  // Reads the body past what has arrived, within the drain limit.
  Step drainBody();
  // Prepares for the next request on the connection.
  void nextRequest();

  // Where the next bytes go; never empty while readHeader or drainBody asks for more, and
  // never more than keeps the buffer within its bound.
  boost::asio::mutable_buffer space();
  // The capacity the buffer will have once space() has given its room: what the next read
  // makes the connection hold.
  std::size_t capacityForSpace() const;
  // n bytes were read into space().
  void received(std::size_t n) { buffer_.commit(n); }
  // The client will send nothing more.
  void closed() { closed_ = true; }

  // Capacity held now, for tests.
  std::size_t capacity() const { return buffer_.capacity(); }
  // Whether the header just read was a large one, whose memory is worth handing back.
  bool largeHeader() const { return headerBytes_ > kIdleBufferLimit; }

 private:
  enum class Phase { kHeader, kBody, kDone };

  std::uint64_t limit() const;
  std::size_t room() const;
  std::size_t grownCapacity(std::size_t room) const;
  Step drainSome();
  Step refuse(std::string_view bytes, bool tooLarge) const;
  void giveBackGrowth();
  void grow(std::size_t room);
  void reallocate(std::size_t capacity);

  Limits limits_;
  boost::beast::flat_buffer buffer_;
  std::optional<RequestReader> parser_;
  HeaderScan scan_;
  Phase phase_ = Phase::kHeader;
  std::size_t headerBytes_ = 0;  // header bytes at the buffer's front, until released
  std::uint64_t drained_ = 0;    // body bytes consumed by the parser
  bool closed_ = false;
};

}  // namespace voltkeeper::http
