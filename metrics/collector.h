#pragma once
// A source of metrics held by a registry. describe and collect may be called from any thread,
// also concurrently; implementations keep no state that a collection changes.

#include <vector>

#include "metrics/desc.h"
#include "metrics/model.h"
#include "metrics/result.h"

namespace voltkeeper::metrics {

// One collected metric: its descriptor (owned by the collector, which outlives the gathering)
// and the record it wrote, or the error that writing it gave.
struct Collected {
  const Desc* desc;
  Result<Metric> metric;
};

class Collector {
 public:
  virtual ~Collector() = default;
  // Appends every descriptor the collector can produce, each once, in a fixed order.
  virtual void describe(std::vector<const Desc*>& out) const = 0;
  // Appends the collector's current metrics. Reports no error of its own.
  virtual void collect(std::vector<Collected>& out) const = 0;
};

}  // namespace voltkeeper::metrics
