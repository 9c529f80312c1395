#pragma once
// The twelve UPS gauges and recordMetrics, which registers them and starts the upsc poller.

#include <string>

namespace voltkeeper {

// Creates the twelve gauges at value 0 and compiles the poller's patterns. Called once while
// the process prepares, before the command line is read.
void prepareUpsMetrics();

// Registers the twelve gauges in the default registry, in table order, then starts the upsc
// poller with the same two values and returns. A failed registration aborts the process.
void recordMetrics(const std::string& upscBinary, const std::string& upsArg);

}  // namespace voltkeeper
