// Placeholder until the process and runtime collectors land.
#include "metrics/builtin.h"

namespace voltkeeper::metrics {

Result<void> registerBuiltinCollectors(Registry&) { return {}; }

}  // namespace voltkeeper::metrics
