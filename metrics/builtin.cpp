#include "metrics/builtin.h"

#include <unistd.h>

#include <memory>

#include "metrics/process_collector.h"
#include "metrics/runtime_collector.h"

namespace voltkeeper::metrics {

Result<void> registerBuiltinCollectors(Registry& registry) {
  auto process = std::make_shared<ProcessCollector>(static_cast<int64_t>(::getpid()), "");
  if (auto registered = registry.registerCollector(std::move(process)); !registered) {
    return registered;
  }
  return registry.registerCollector(std::make_shared<RuntimeCollector>());
}

}  // namespace voltkeeper::metrics
