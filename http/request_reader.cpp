#include "http/request_reader.h"

#include <cstdint>

namespace voltkeeper::http {

namespace bhttp = boost::beast::http;

std::string_view RequestReader::keep(string_view text) {
  if (text.empty()) return {};
  if (text.data() >= begin_ && text.data() + text.size() <= end_) {
    return {text.data(), text.size()};
  }
  return copies_.emplace_front(text.data(), text.size());
}

void RequestReader::moved(const char* from, const char* to, std::size_t size) {
  // Addresses compared as numbers: the old bytes are gone, only their place is known.
  const auto start = reinterpret_cast<std::uintptr_t>(from);
  auto follow = [&](std::string_view& view) {
    const auto at = reinterpret_cast<std::uintptr_t>(view.data());
    if (!view.empty() && at >= start && at + view.size() <= start + size) {
      view = std::string_view(to + (at - start), view.size());
    }
  };
  follow(request_.method);
  follow(request_.target);
  for (auto& [name, value] : request_.fields) {
    follow(name);
    follow(value);
  }
}

void RequestReader::on_request_impl(bhttp::verb, string_view method, string_view target,
                                    int version, error_code&) {
  request_.method = keep(method);
  request_.target = keep(target);
  request_.version = static_cast<unsigned>(version);
}

void RequestReader::on_field_impl(bhttp::field field, string_view name, string_view value,
                                  error_code&) {
  std::string_view text(value.data(), value.size());
  bool wanted = false;
  switch (field) {
    case bhttp::field::host:
      wanted = hosts_ < 2;
      ++hosts_;
      break;
    case bhttp::field::accept:
      wanted = !accept_;
      accept_ = true;
      break;
    case bhttp::field::accept_encoding:
      wanted = !acceptEncoding_;
      acceptEncoding_ = true;
      break;
    case bhttp::field::connection: {
      bool close = !connectionClose_ && listsToken(text, "close");
      bool keepAlive = !connectionKeepAlive_ && listsToken(text, "keep-alive");
      connectionClose_ = connectionClose_ || close;
      connectionKeepAlive_ = connectionKeepAlive_ || keepAlive;
      wanted = close || keepAlive;
      break;
    }
    case bhttp::field::expect:
      wanted = !expectContinue_ && listsToken(text, "100-continue");
      expectContinue_ = expectContinue_ || wanted;
      break;
    default:
      break;
  }
  if (wanted) request_.fields.emplace_back(keep(name), keep(value));
}

std::size_t RequestReader::on_body_impl(string_view body, error_code&) { return body.size(); }

std::size_t RequestReader::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  return body.size();
}

}  // namespace voltkeeper::http
