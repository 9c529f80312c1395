#pragma once
// Turns fuzz bytes into decisions: small numbers, flags, texts and doubles. Reads past the end
// give zeros, so every input, the empty one included, builds something.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace voltkeeper::fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return pos_ >= size_; }

  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

  // A number from 0 to below, below at most 256.
  size_t below(size_t bound) { return bound == 0 ? 0 : byte() % bound; }

  // True in about n of 8 cases.
  bool chance(int n) { return (byte() & 7) < n; }

  uint64_t u64() {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = value << 8 | byte();
    return value;
  }

  // Mostly values that encoders treat specially, otherwise any bit pattern.
  double number() {
    static constexpr double kInf = std::numeric_limits<double>::infinity();
    static constexpr double kSpecial[] = {
        0.0, -0.0, 1.0, -1.0, std::numeric_limits<double>::quiet_NaN(), kInf, -kInf, 0.5,
        100, 1e6, 1e-5, 0.0001, 123456, 1234567, 230.4, 1e21, 1e-7, 0.1,
        std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max(),
        std::numeric_limits<double>::lowest(), 9007199254740993.0, 5e-324, 1.5e300};
    uint8_t pick = byte();
    if (pick < 128) return kSpecial[pick % std::size(kSpecial)];
    if (pick < 192) return static_cast<double>(static_cast<int64_t>(u64()) >> (byte() % 64));
    return std::bit_cast<double>(u64());
  }

  // Up to maxLength arbitrary bytes.
  std::string bytes(size_t maxLength) {
    size_t length = below(maxLength + 1);
    std::string out;
    for (size_t i = 0; i < length && !empty(); ++i) out.push_back(static_cast<char>(byte()));
    return out;
  }

  // A name of 1 to maxLength characters: a first character from first, the rest from first
  // and digits.
  std::string name(std::string_view first, size_t maxLength) {
    static constexpr std::string_view kDigits = "0123456789";
    size_t length = 1 + below(maxLength);
    std::string out(1, first[below(first.size())]);
    for (size_t i = 1; i < length; ++i) {
      size_t pick = below(first.size() + kDigits.size());
      out.push_back(pick < first.size() ? first[pick] : kDigits[pick - first.size()]);
    }
    return out;
  }

  // Whatever is left, as text.
  std::string_view rest() {
    std::string_view out(reinterpret_cast<const char*>(data_) + pos_, size_ - pos_);
    pos_ = size_;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace voltkeeper::fuzz
