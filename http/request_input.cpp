// g++ 12 reports Beast's boost::none content length as maybe-uninitialized at -O2 with
// sanitizers (a false positive inside the parser); it must be silenced before Beast is seen,
// so before this file's own header.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "http/request_input.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include <boost/beast/http/error.hpp>

namespace voltkeeper::http {
namespace {

namespace bhttp = boost::beast::http;
using boost::beast::error_code;

// Reads start small, so that an idle connection holds a small buffer, and grow with the
// buffer, as far as one read of 64 KiB.
constexpr std::size_t kMinRead = 512;
constexpr std::size_t kMaxRead = 64 * 1024;

// The request line of the HTTP/2 connection preface. The parser refuses every version but 1.0
// and 1.1, so the preface is recognised from the raw bytes: it is answered as a "*" target, not
// as a malformed request.
constexpr std::string_view kPrefaceLine = "PRI * HTTP/2.0\r\n";

bool isParserError(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
}

}  // namespace

RequestInput::RequestInput(Limits limits) : limits_(limits), buffer_(limits.header) {
  nextRequest();
}

void RequestInput::nextRequest() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(limits_.header));
  // The body's size is judged once the header is in. Not boost::none: this Beast compares a
  // Content-Length against an empty limit as if the limit were below every value.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  scan_ = HeaderScan();
  phase_ = Phase::kHeader;
  headerBytes_ = 0;
  drained_ = 0;
  giveBackGrowth();
}

RequestInput::Step RequestInput::readHeader() {
  const char* data = static_cast<const char*>(buffer_.data().data());
  const std::string_view bytes(data, buffer_.size());
  scan_.scan(bytes);
  // Until the header is complete the parser takes whole fields only, so that it never stops
  // short of the bytes at hand. Once no more can come (the client closed, or the limit is
  // reached) it has the last word on all of them, unless the scan has already refused them.
  const bool last = closed_ || bytes.size() >= limits_.header;
  const std::size_t upTo =
      scan_.complete() || (last && !scan_.failed()) ? bytes.size() : scan_.ready();
  if (upTo > headerBytes_) {
    parser_->parsing(data, bytes.size());
    error_code ec;
    headerBytes_ +=
        parser_->put(boost::asio::const_buffer(data + headerBytes_, upTo - headerBytes_), ec);
    if (!ec && parser_->is_header_done()) {
      // The parser holds its limit against the bytes it has not yet parsed; the whole
      // header's size is what counts.
      if (headerBytes_ > limits_.header) return Step::kTooLarge;
      phase_ = Phase::kBody;
      return Step::kRequest;
    }
    if (ec && ec != bhttp::error::need_more) {
      if (!isParserError(ec) || ec == bhttp::error::partial_message) return Step::kAbandoned;
      return refuse(bytes, ec == bhttp::error::header_limit);
    }
    // Given whole fields, the parser waits on the one byte it looks ahead at, and given a whole
    // header it ends it. Anything else means the scan and the parser disagree on where a line
    // ends; refused, so that the parser is never left waiting for the end of the header.
    if (scan_.complete() || (!last && upTo - headerBytes_ > 1)) return refuse(bytes, false);
  }
  if (scan_.failed()) return refuse(bytes, false);
  if (closed_) return bytes.empty() ? Step::kEnd : Step::kAbandoned;
  if (bytes.size() >= limits_.header) return Step::kTooLarge;
  return Step::kNeedMore;
}

RequestInput::Step RequestInput::refuse(std::string_view bytes, bool tooLarge) const {
  if (tooLarge) return Step::kTooLarge;
  if (bytes.starts_with(kPrefaceLine)) return Step::kPreface;
  // The preface's version is refused before its line has ended: bytes that may still become
  // the preface wait for the rest.
  if (!closed_ && kPrefaceLine.starts_with(bytes)) return Step::kNeedMore;
  return Step::kMalformed;
}

bool RequestInput::bodyTooLong() const {
  return parser_->content_length() && *parser_->content_length() > limits_.drain;
}

void RequestInput::releaseHeader() {
  buffer_.consume(headerBytes_);
  headerBytes_ = 0;
  giveBackGrowth();
}

void RequestInput::giveBackGrowth() {
  if (buffer_.capacity() <= kIdleBufferLimit) return;
  // Down to the idle limit, not to what is left: the next header then starts in a buffer that
  // one read fills, as on a connection that never went past the limit.
  reallocate(std::max(buffer_.size(), kIdleBufferLimit));
}

void RequestInput::reallocate(std::size_t capacity) {
  boost::beast::flat_buffer moved(limits_.header);
  const std::size_t size = buffer_.size();
  boost::asio::mutable_buffer to = moved.prepare(std::min(capacity, buffer_.max_size()));
  if (size > 0) std::memcpy(to.data(), buffer_.data().data(), size);
  moved.commit(size);
  buffer_ = std::move(moved);
}

RequestInput::Step RequestInput::drainBody() {
  // A chunk-size line or trailer is held whole until it ends, so the buffer may have grown to
  // the drain limit; the response is written, and the next request read, without that.
  const Step step = drainSome();
  if (step != Step::kNeedMore) giveBackGrowth();
  return step;
}

RequestInput::Step RequestInput::drainSome() {
  if (phase_ == Phase::kBody) {
    parser_->body_limit(limits_.drain);
    parser_->eager(true);
    phase_ = Phase::kDone;
  }
  for (;;) {
    if (parser_->is_done()) return Step::kBodyDone;
    if (buffer_.size() > 0) {
      const char* data = static_cast<const char*>(buffer_.data().data());
      parser_->parsing(data, buffer_.size());
      error_code ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      drained_ += used;
      if (ec && ec != bhttp::error::need_more) return Step::kBodyFailed;
      // Framing counts, also when the body arrived with the header, all in one piece.
      if (drained_ > limits_.drain) return Step::kBodyFailed;
      if (used > 0) continue;
    }
    if (closed_) {
      error_code ec;
      parser_->put_eof(ec);
      return !ec && parser_->is_done() ? Step::kBodyDone : Step::kBodyFailed;
    }
    // Everything buffered is body the parser still needs more of: a chunk-size line, an
    // extension or a trailer that has not ended, or data.
    if (drained_ + buffer_.size() >= limits_.drain) return Step::kBodyFailed;
    return Step::kNeedMore;
  }
}

std::uint64_t RequestInput::limit() const {
  if (phase_ == Phase::kHeader) return limits_.header;
  return drained_ < limits_.drain ? limits_.drain - drained_ : 0;
}

std::size_t RequestInput::room() const {
  const std::size_t size = buffer_.size();
  const std::uint64_t bound = limit();
  std::size_t room = bound > size ? static_cast<std::size_t>(bound - size) : 0;
  return std::min({room, std::max(kMinRead, buffer_.capacity() - size), kMaxRead});
}

std::size_t RequestInput::grownCapacity(std::size_t room) const {
  const std::size_t size = buffer_.size();
  if (buffer_.capacity() - size >= room) return buffer_.capacity();
  // The buffer doubles up to the idle limit and grows by half beyond it. Past the limit it is
  // given back after each request, so a client whose headers are all a little over the limit
  // costs a buffer per request: at half again the limit the allocator serves it from its heap,
  // at twice the limit it would map and unmap a block of its own each time
  // (metrics/alloc_counters.cpp sets that size).
  const std::size_t step = size < kIdleBufferLimit ? size : size / 2;
  return std::min(std::max(size + room, size + step), buffer_.max_size());
}

void RequestInput::grow(std::size_t room) {
  if (const std::size_t capacity = grownCapacity(room); capacity != buffer_.capacity()) {
    reallocate(capacity);
  }
}

std::size_t RequestInput::capacityForSpace() const { return grownCapacity(room()); }

boost::asio::mutable_buffer RequestInput::space() {
  const std::size_t size = buffer_.size();
  const std::size_t room = this->room();
  const char* before = static_cast<const char*>(buffer_.data().data());
  grow(room);
  boost::asio::mutable_buffer space = buffer_.prepare(room);
  const char* after = static_cast<const char*>(buffer_.data().data());
  if (phase_ == Phase::kHeader && headerBytes_ > 0 && before != after) {
    parser_->moved(before, after, size);
  }
  return space;
}

}  // namespace voltkeeper::http
