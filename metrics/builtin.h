#pragma once
// Registers the built-in collectors in a registry: the process collector (own pid, empty
// namespace) first, then the runtime collector. Fails only on a programming error.

#include "metrics/registry.h"
#include "metrics/result.h"

namespace voltkeeper::metrics {

[[nodiscard]] Result<void> registerBuiltinCollectors(Registry& registry);

}  // namespace voltkeeper::metrics
