#pragma once
// The counts kept by the service's replacement of the global operator new and delete family.
// Relaxed atomics: each count is exact on its own, but two counts read one after the other
// need not come from the same instant.

#include <cstdint>

namespace voltkeeper::metrics {

struct AllocCounts {
  uint64_t allocations = 0;  // successful operator new calls of every form
  uint64_t frees = 0;        // operator delete calls on a non-null pointer
  uint64_t bytes = 0;        // bytes asked for by the allocations, freed or not
};

AllocCounts allocCounts();

}  // namespace voltkeeper::metrics
