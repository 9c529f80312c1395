#include "metrics/gauge.h"

namespace voltkeeper::metrics {

void Gauge::describe(std::vector<const Desc*>& out) const { out.push_back(&desc_); }

void Gauge::collect(std::vector<Collected>& out) const {
  Metric metric;
  metric.gauge = GaugeValue{value()};
  out.emplace_back(&desc_, std::move(metric));
}

}  // namespace voltkeeper::metrics
