#include "metrics/gathering_scope.h"

namespace voltkeeper::metrics {

namespace {

constinit thread_local uint64_t current = 0;
constinit thread_local uint64_t lastNumber = 0;

}  // namespace

uint64_t currentGathering() { return current; }

GatheringScope::GatheringScope() : outer_(current) { current = ++lastNumber; }

GatheringScope::~GatheringScope() { current = outer_; }

}  // namespace voltkeeper::metrics
