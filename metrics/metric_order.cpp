#include "metrics/metric_order.h"

#include <algorithm>
#include <string_view>

namespace voltkeeper::metrics {

namespace {

std::string_view valueOf(const LabelPair& label) {
  return label.value ? std::string_view(*label.value) : std::string_view();
}

bool metricLess(const Metric& a, const Metric& b) {
  if (a.label.size() != b.label.size()) return a.label.size() < b.label.size();
  for (size_t i = 0; i < a.label.size(); ++i) {
    const int order = valueOf(a.label[i]).compare(valueOf(b.label[i]));
    if (order != 0) return order < 0;
  }
  if (a.timestampMs.has_value() != b.timestampMs.has_value()) return a.timestampMs.has_value();
  return a.timestampMs.value_or(0) < b.timestampMs.value_or(0);
}

}  // namespace

void sortMetrics(std::vector<Metric>& metrics) {
  // Collectors that emit a family in order (the status flags) cost one comparison per metric,
  // where the merge sort would move every record through its buffer.
  if (std::is_sorted(metrics.begin(), metrics.end(), metricLess)) return;
  std::stable_sort(metrics.begin(), metrics.end(), metricLess);
}

}  // namespace voltkeeper::metrics
