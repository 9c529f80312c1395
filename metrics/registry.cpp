#include "metrics/registry.h"

#include <algorithm>
#include <mutex>

namespace voltkeeper::metrics {

namespace {

std::vector<const Desc*> describeAll(const Collector& collector) {
  std::vector<const Desc*> descs;
  collector.describe(descs);
  return descs;
}

std::vector<std::string> sortedIds(const std::vector<const Desc*>& descs) {
  std::vector<std::string> ids;
  ids.reserve(descs.size());
  for (const Desc* desc : descs) ids.push_back(desc->id());
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

Result<void> Registry::registerCollector(std::shared_ptr<Collector> collector) {
  if (!collector) return fail("cannot register a null collector");
  // Describing runs outside the lock: it is the collector's code and needs no registry state.
  std::vector<const Desc*> descs = describeAll(*collector);
  for (const Desc* desc : descs) {
    if (desc->error()) {
      return fail("descriptor ", desc->text(), " is invalid: ", desc->error()->text);
    }
  }
  std::vector<std::string> ids = sortedIds(descs);
  if (auto twice = std::adjacent_find(ids.begin(), ids.end()); twice != ids.end()) {
    auto desc =
        std::find_if(descs.begin(), descs.end(), [&](const Desc* d) { return d->id() == *twice; });
    return fail("descriptor ", (*desc)->text(), " is announced twice by the same collector");
  }

  std::unique_lock lock(mutex_);
  for (const Entry& entry : entries_) {
    if (entry.collector == collector) return fail("collector is already registered");
  }
  for (const Desc* desc : descs) {
    for (const Entry& entry : entries_) {
      if (std::binary_search(entry.descIds.begin(), entry.descIds.end(), desc->id())) {
        return fail("descriptor ", desc->text(),
                    " has the name and constant label values of a registered descriptor");
      }
    }
  }
  entries_.push_back(Entry{std::move(collector), std::move(ids)});
  return {};
}

bool Registry::unregister(const Collector& collector) {
  std::vector<std::string> ids = sortedIds(describeAll(collector));
  std::unique_lock lock(mutex_);
  // A collector that announces nothing has no identity; it is found by address instead.
  auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
    return ids.empty() ? entry.collector.get() == &collector : entry.descIds == ids;
  });
  if (found == entries_.end()) return false;
  // The erased pointer may be the last owner; release it outside the lock.
  std::shared_ptr<Collector> removed = std::move(found->collector);
  entries_.erase(found);
  lock.unlock();
  return true;
}

std::vector<std::shared_ptr<Collector>> Registry::collectors() const {
  std::shared_lock lock(mutex_);
  std::vector<std::shared_ptr<Collector>> out;
  out.reserve(entries_.size());
  for (const Entry& entry : entries_) out.push_back(entry.collector);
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
  // Never destroyed: the poller thread may still use it while the process exits.
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace voltkeeper::metrics
