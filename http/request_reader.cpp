#include "http/request_reader.h"

namespace voltkeeper::http {

void RequestReader::on_request_impl(boost::beast::http::verb, string_view method,
                                    string_view target, int version, error_code&) {
  request_.method.assign(method.data(), method.size());
  request_.target.assign(target.data(), target.size());
  request_.version = static_cast<unsigned>(version);
}

void RequestReader::on_field_impl(boost::beast::http::field, string_view name, string_view value,
                                  error_code&) {
  request_.fields.emplace_back(std::string(name.data(), name.size()),
                               std::string(value.data(), value.size()));
}

std::size_t RequestReader::on_body_impl(string_view body, error_code&) {
  bodyBytes_ += body.size();
  return body.size();
}

std::size_t RequestReader::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  bodyBytes_ += body.size();
  return body.size();
}

}  // namespace voltkeeper::http
