#pragma once
// The HTTP/1.x request parser that the server reads with: the header into a Request, the body
// counted and dropped. It stores fields in plain strings, so a field may be as long as the
// header limit allows (the stock field container refuses values over 64 KiB by throwing).

#include <cstdint>

#include <boost/beast/http/basic_parser.hpp>

#include "http/message.h"

namespace voltkeeper::http {

class RequestReader : public boost::beast::http::basic_parser<true> {
 public:
  // The request read so far; complete once is_header_done().
  const Request& request() const { return request_; }
  Request takeRequest() { return std::move(request_); }
  // Body bytes seen and dropped.
  std::uint64_t bodyBytes() const { return bodyBytes_; }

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

  Request request_;
  std::uint64_t bodyBytes_ = 0;
};

}  // namespace voltkeeper::http
