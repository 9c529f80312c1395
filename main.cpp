// Placeholder until start-up lands.
#include "flags.h"
#include "http/endpoints.h"
#include "metrics/builtin.h"
#include "ups.h"

int main(int argc, char** argv) {
  voltkeeper::http::installDebugVarsEndpoint(argc, argv);
  (void)voltkeeper::metrics::registerBuiltinCollectors(voltkeeper::metrics::defaultRegistry());
  voltkeeper::prepareUpsMetrics();
  voltkeeper::Settings settings;
  voltkeeper::recordMetrics(settings.upscArg, settings.upsArg);
  voltkeeper::http::installMetricsEndpoint();
  (void)voltkeeper::http::serve(":" + std::to_string(settings.portArg));
  return 0;
}
