// Placeholder until the server lands.
#include "http/endpoints.h"

namespace voltkeeper::http {

void installDebugVarsEndpoint(int, const char* const*) {}
void installMetricsEndpoint() {}
Error serve(const std::string& listenAddr) { return Error{"listen tcp " + listenAddr + ": not implemented"}; }

}  // namespace voltkeeper::http
