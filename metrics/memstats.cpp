// Placeholder until the allocator statistics land.
#include "metrics/memstats.h"

namespace voltkeeper::metrics {

MemStats readMemStats() { return {}; }

}  // namespace voltkeeper::metrics
