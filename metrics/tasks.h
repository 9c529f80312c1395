#pragma once
// The count of the service's live tasks (the poller, the accept loop and one per open
// connection), reported by the runtime collector. A TaskScope counts one task for its lifetime.

#include <atomic>
#include <cstdint>

namespace voltkeeper::metrics {

inline std::atomic<int64_t>& liveTaskCounter() {
  static std::atomic<int64_t> count{0};
  return count;
}

inline int64_t liveTasks() { return liveTaskCounter().load(std::memory_order_relaxed); }

class TaskScope {
 public:
  TaskScope() { liveTaskCounter().fetch_add(1, std::memory_order_relaxed); }
  ~TaskScope() { liveTaskCounter().fetch_sub(1, std::memory_order_relaxed); }
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;
};

}  // namespace voltkeeper::metrics
