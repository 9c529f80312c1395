// Placeholder until the registry lands.
#include "metrics/registry.h"

#include <mutex>

namespace voltkeeper::metrics {

Result<void> Registry::registerCollector(std::shared_ptr<Collector> collector) {
  std::unique_lock lock(mutex_);
  entries_.push_back(Entry{std::move(collector), {}});
  return {};
}

bool Registry::unregister(const Collector&) { return false; }

std::vector<std::shared_ptr<Collector>> Registry::collectors() const {
  std::shared_lock lock(mutex_);
  std::vector<std::shared_ptr<Collector>> out;
  for (const auto& entry : entries_) out.push_back(entry.collector);
  return out;
}

Gathered Registry::gather() const { return gatherFrom(collectors()); }

void Registry::gather(Gathered& out) const {
  // The copy of the collector list is kept per thread for its storage; it is refilled under
  // the lock on every call and emptied after, so no collector is held between gatherings.
  thread_local std::vector<std::shared_ptr<Collector>> copy;
  {
    std::shared_lock lock(mutex_);
    copy.reserve(entries_.size());
    for (const Entry& entry : entries_) copy.push_back(entry.collector);
  }
  gatherFrom(copy, out);
  copy.clear();
}

Registry& defaultRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace voltkeeper::metrics
