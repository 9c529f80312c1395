#pragma once
// A gauge without labels: one double held as its bit pattern in a relaxed atomic. Any thread
// may read; set is meant for one writer. A gauge made to start absent collects nothing until
// its first set, so that no reading is shown before one was taken.

#include <atomic>
#include <bit>
#include <cstdint>
#include <limits>
#include <string>

#include "metrics/collector.h"

namespace voltkeeper::metrics {

class Gauge final : public Collector {
 public:
  enum class Start { kAtZero, kAbsent };

  Gauge(std::string name, std::string help, Start start = Start::kAtZero)
      : desc_(std::move(name), std::move(help)), bits_(start == Start::kAbsent ? kUnset : 0) {}

  void set(double value) {
    uint64_t bits = std::bit_cast<uint64_t>(value);
    // The one pattern that means "never set" is stored as the plain quiet NaN it also is.
    if (bits == kUnset) bits = std::bit_cast<uint64_t>(std::numeric_limits<double>::quiet_NaN());
    bits_.store(bits, std::memory_order_relaxed);
  }
  // The value last set; 0 while a gauge that starts absent has not been set.
  double value() const {
    const uint64_t bits = bits_.load(std::memory_order_relaxed);
    return bits == kUnset ? 0.0 : std::bit_cast<double>(bits);
  }
  bool isSet() const { return bits_.load(std::memory_order_relaxed) != kUnset; }
  const Desc& desc() const { return desc_; }

  void describe(std::vector<const Desc*>& out) const override;
  void collect(std::vector<Collected>& out) const override;

 private:
  // A signalling NaN with a payload no parse or arithmetic yields.
  static constexpr uint64_t kUnset = 0x7ff4'0000'5e70'0000ull;

  Desc desc_;
  std::atomic<uint64_t> bits_;
};

}  // namespace voltkeeper::metrics
