#include "metrics/gauge.h"

namespace voltkeeper::metrics {

void Gauge::describe(std::vector<const Desc*>& out) const { out.push_back(&desc_); }

void Gauge::collect(std::vector<Collected>& out) const {
  const uint64_t bits = bits_.load(std::memory_order_relaxed);
  if (bits == kUnset) return;
  Metric metric;
  metric.gauge = GaugeValue{std::bit_cast<double>(bits)};
  out.emplace_back(&desc_, std::move(metric));
}

}  // namespace voltkeeper::metrics
