// Placeholder until gathering lands.
#include "metrics/registry.h"

namespace voltkeeper::metrics {

Gathered gatherFrom(const std::vector<std::shared_ptr<Collector>>&) { return {}; }

}  // namespace voltkeeper::metrics
