#pragma once
// A set of registered collectors under one reader-writer lock. Registration and withdrawal
// take the writer lock; gathering takes the reader lock only to copy the collector list.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "metrics/collector.h"
#include "metrics/model.h"
#include "metrics/result.h"

namespace voltkeeper::metrics {

struct Gathered {
  std::vector<MetricFamily> families;  // sorted by name, each with at least one metric
  std::optional<Error> error;          // one error, or the combined "N error(s) occurred:" one
};

class Registry {
 public:
  // Adds the collector. Fails, leaving the registry unchanged, on a descriptor with an error,
  // a descriptor identity already registered, or a collector registered before.
  [[nodiscard]] Result<void> registerCollector(std::shared_ptr<Collector> collector);
  // Removes the registered collector whose descriptor identities match this one's. Returns
  // whether one was registered.
  bool unregister(const Collector& collector);
  // The registered collectors, copied under the reader lock.
  std::vector<std::shared_ptr<Collector>> collectors() const;
  // Collects every registered collector on the calling thread, checks, groups and sorts.
  Gathered gather() const;
  // The same into out, reusing the storage out holds from an earlier gathering.
  void gather(Gathered& out) const;

 private:
  struct Entry {
    std::shared_ptr<Collector> collector;
    std::vector<std::string> descIds;
  };
  mutable std::shared_mutex mutex_;
  std::vector<Entry> entries_;
};

// The process-wide registry that /metrics serves.
Registry& defaultRegistry();

// Gathering over a given collector list; Registry::gather calls it on its copy.
Gathered gatherFrom(const std::vector<std::shared_ptr<Collector>>& collectors);
// The same into out, whose families' strings and lists are reused, so that gathering again and
// again into one record allocates next to nothing.
void gatherFrom(const std::vector<std::shared_ptr<Collector>>& collectors, Gathered& out);

}  // namespace voltkeeper::metrics
