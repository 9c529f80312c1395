#pragma once
// A collector for tests that hands out a fixed list of metrics or write errors.

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "metrics/collector.h"

namespace voltkeeper::metrics::testing {

// A collector that hands out a fixed list of metrics, each under a descriptor it owns.
class ListCollector final : public Collector {
 public:
  ListCollector& add(std::string name, std::string help, Result<Metric> metric) {
    descs_.emplace_back(std::move(name), std::move(help));
    items_.push_back(Collected{&descs_.back(), std::move(metric)});
    return *this;
  }
  ListCollector& add(const Desc& desc, Result<Metric> metric) {
    items_.push_back(Collected{&desc, std::move(metric)});
    return *this;
  }
  void describe(std::vector<const Desc*>& out) const override {
    for (const Collected& item : items_) out.push_back(item.desc);
  }
  void collect(std::vector<Collected>& out) const override {
    out.insert(out.end(), items_.begin(), items_.end());
  }

 private:
  std::deque<Desc> descs_;
  std::vector<Collected> items_;
};

// A pointer for gatherFrom to a collector that the test owns.
inline std::shared_ptr<Collector> unowned(Collector& collector) {
  return std::shared_ptr<Collector>(std::shared_ptr<void>(), &collector);
}

}  // namespace voltkeeper::metrics::testing
