#pragma once
// A gauge without labels: one double held as its bit pattern in a relaxed atomic. Any thread
// may read; set is meant for one writer.

#include <atomic>
#include <bit>
#include <cstdint>
#include <string>

#include "metrics/collector.h"

namespace voltkeeper::metrics {

class Gauge final : public Collector {
 public:
  Gauge(std::string name, std::string help) : desc_(std::move(name), std::move(help)) {}

  void set(double value) { bits_.store(std::bit_cast<uint64_t>(value), std::memory_order_relaxed); }
  double value() const { return std::bit_cast<double>(bits_.load(std::memory_order_relaxed)); }
  const Desc& desc() const { return desc_; }

  void describe(std::vector<const Desc*>& out) const override;
  void collect(std::vector<Collected>& out) const override;

 private:
  Desc desc_;
  std::atomic<uint64_t> bits_{0};
};

}  // namespace voltkeeper::metrics
