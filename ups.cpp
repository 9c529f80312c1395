// Placeholder until the gauges land.
#include "ups.h"

namespace voltkeeper {

void prepareUpsMetrics() {}
void recordMetrics(const std::string&, const std::string&) {}

}  // namespace voltkeeper
