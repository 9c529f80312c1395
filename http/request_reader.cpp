#include "http/request_reader.h"

#include <cstdint>
#include <cstring>

namespace voltkeeper::http {

namespace bhttp = boost::beast::http;

namespace {

// tchar: what a method and a field name are made of.
bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A request target may hold any byte but controls, space and DEL.
bool isTargetChar(unsigned char c) { return c > 0x20 && c != 0x7f; }

// A field value (and a folded line) may hold any byte but controls other than tab: CR only to
// end the line.
bool isValueChar(unsigned char c) { return (c >= 0x20 && c != 0x7f) || c == '\t'; }

// Whether any of eight bytes may be a control or DEL (tab and CR included): false means none is.
bool mayHoldControl(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  const std::uint64_t below = (word - kOnes * 0x20) & ~word & kHighs;
  const std::uint64_t del = word ^ (kOnes * 0x7f);
  return ((below | ((del - kOnes) & ~del)) & kHighs) != 0;
}

// The end of the value bytes from p on: the first byte a value may not hold, or end.
const char* skipValue(const char* p, const char* end) {
  for (;;) {
    while (end - p >= 8 && !mayHoldControl(p)) p += 8;
    if (p == end || !isValueChar(static_cast<unsigned char>(*p))) return p;
    ++p;
  }
}

}  // namespace

void HeaderScan::scan(std::string_view bytes) {
  constexpr std::string_view kVersionShape = "HTTP/0.0";
  for (std::size_t i = scanned_; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    switch (state_) {
      case State::kMethod:
        if (isTokenChar(c)) {
          ++count_;
        } else if (c == ' ' && count_ > 0) {
          state_ = State::kTarget;
          count_ = 0;
        } else {
          state_ = State::kFailed;
        }
        break;
      case State::kTarget:
        if (isTargetChar(c)) {
          ++count_;
        } else if (c == ' ' && count_ > 0) {
          state_ = State::kVersion;
          count_ = 0;
        } else {
          state_ = State::kFailed;
        }
        break;
      case State::kVersion: {
        const bool digit = c >= '0' && c <= '9';
        const bool fits = kVersionShape[count_] == '0' ? digit : c == kVersionShape[count_];
        if (!fits) {
          state_ = State::kFailed;
          break;
        }
        if (digit) version_ = version_ * 10 + (c - '0');
        if (++count_ == kVersionShape.size()) {
          // The parser knows HTTP/1.0 and HTTP/1.1 alone.
          state_ = version_ == 10 || version_ == 11 ? State::kRequestLineCr : State::kFailed;
        }
        break;
      }
      case State::kRequestLineCr:
        state_ = c == '\r' ? State::kRequestLineLf : State::kFailed;
        break;
      case State::kRequestLineLf:
        state_ = c == '\n' ? State::kLineStart : State::kFailed;
        afterRequestLine_ = true;
        break;
      case State::kLineStart:
        if (c == '\r') {
          state_ = State::kEndLf;
          ready_ = i + 1;
        } else if (c == ' ' || c == '\t') {
          // A folded line continues the field before it; there is none before the first.
          state_ = afterRequestLine_ ? State::kFailed : State::kValue;
        } else if (isTokenChar(c)) {
          state_ = State::kName;
          ready_ = i + 1;
        } else {
          state_ = State::kFailed;
        }
        afterRequestLine_ = false;
        break;
      case State::kName:
        if (c == ':') {
          state_ = State::kValue;
        } else if (!isTokenChar(c)) {
          state_ = State::kFailed;
        }
        break;
      case State::kValue:
        // The bulk of a large header, looked at eight bytes at a time.
        i = static_cast<std::size_t>(skipValue(bytes.data() + i, bytes.data() + bytes.size()) -
                                     bytes.data());
        if (i == bytes.size()) break;
        state_ = bytes[i] == '\r' ? State::kValueLf : State::kFailed;
        break;
      case State::kValueLf:
        state_ = c == '\n' ? State::kLineStart : State::kFailed;
        break;
      case State::kEndLf:
        if (c == '\n') {
          state_ = State::kDone;
          ready_ = i + 1;
        } else {
          state_ = State::kFailed;
        }
        break;
      case State::kDone:
      case State::kFailed:
        break;
    }
    if (state_ == State::kDone || state_ == State::kFailed) {
      scanned_ = i + 1;
      return;
    }
  }
  scanned_ = bytes.size();
}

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
