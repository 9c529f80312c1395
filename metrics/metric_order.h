#pragma once
// The order of the metrics within a gathered family.

#include <vector>

#include "metrics/model.h"

namespace voltkeeper::metrics {

// Sorts stably: fewer label pairs first; then label values position by position in byte order
// (the pairs are already sorted by name); then a metric with a timestamp before one without,
// and ascending timestamps.
void sortMetrics(std::vector<Metric>& metrics);

}  // namespace voltkeeper::metrics
