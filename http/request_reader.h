#pragma once
// The HTTP/1.x request parser that the server reads with: the header into a Request of views,
// the body dropped.
//
// The Request keeps only the fields that handling looks at, as far as it looks at them: the
// first Accept and Accept-Encoding, up to two Host fields (one is required, two are refused),
// and a Connection or Expect field only when it lists a token the server acts on that no kept
// field lists yet. A header of thousands of fields therefore costs a handful of records, not a
// record per field. Views point into the bytes handed to the parser, and follow them when they
// move; a folded value (obs-fold), which the parser rebuilds in scratch space of its own, is
// copied.

#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "http/message.h"

namespace voltkeeper::http {

class RequestReader : public boost::beast::http::basic_parser<true> {
 public:
  // The bytes about to be parsed: views into them are kept as they are, others are copied.
  void parsing(const char* begin, std::size_t size) {
    begin_ = begin;
    end_ = begin + size;
  }
  // The bytes handed to the parser so far moved from `from` to `to` (size bytes): the parser
  // delivers the start line and every complete field as soon as they arrive, so views made
  // before the header is whole must follow the buffer when it grows.
  void moved(const char* from, const char* to, std::size_t size);
  // The request read so far; complete once is_header_done(). Valid while the bytes last.
  const Request& request() const { return request_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override;
  void on_finish_impl(error_code&) override {}

  std::string_view keep(string_view text);

  Request request_;
  // A list never moves its strings, so views stay valid; unlike a deque it allocates nothing
  // while empty, which it nearly always is.
  std::forward_list<std::string> copies_;
  const char* begin_ = nullptr;
  const char* end_ = nullptr;
  unsigned hosts_ = 0;
  bool accept_ = false;
  bool acceptEncoding_ = false;
  bool connectionClose_ = false;
  bool connectionKeepAlive_ = false;
  bool expectContinue_ = false;
};

// The shape of a request header, checked byte by byte as the bytes arrive: the request line's
// method, target and version, field names and values, line ends, and the empty line that ends
// the header. The parser cannot be fed a header piece by piece as it arrives: once it has been
// given part of a line, it stops parsing until the whole header is in, so what it finds in the
// bytes at hand would depend on where the reads happened to end. This scan tells instead how far
// the parser may go without stopping (through the first byte of the line after the last
// complete field: the parser looks one byte ahead for a folded line), whether the header is
// complete, and whether no bytes to come can make it valid. It checks only what the parser
// checks within a line; the meaning of a field (a Content-Length that is no number) is the
// parser's to judge once the field is complete. Each byte is looked at once. Like the input
// that holds it, one connection's coroutine uses it at a time.
class HeaderScan {
 public:
  // Scans bytes from where the last call stopped; bytes are the header's bytes so far, those of
  // the earlier calls included. Stops at the end of the header or at the first byte that no
  // header may hold there.
  void scan(std::string_view bytes);
  // Whether a byte was seen that no valid header holds there.
  bool failed() const { return state_ == State::kFailed; }
  // Whether the empty line ending the header has been seen.
  bool complete() const { return state_ == State::kDone; }
  // How many of the bytes the parser may be given now.
  std::size_t ready() const { return ready_; }

 private:
  enum class State {
    kMethod,
    kTarget,
    kVersion,
    kRequestLineCr,
    kRequestLineLf,
    kLineStart,
    kName,
    kValue,
    kValueLf,
    kEndLf,
    kDone,
    kFailed,
  };

  std::size_t scanned_ = 0;
  std::size_t ready_ = 0;
  std::size_t count_ = 0;  // bytes of the method, target or version so far
  unsigned version_ = 0;
  bool afterRequestLine_ = false;
  State state_ = State::kMethod;
};

}  // namespace voltkeeper::http
