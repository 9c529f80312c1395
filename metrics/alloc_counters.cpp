// Replaces the global operator new and delete family with the C library allocator plus three
// relaxed atomic counts. The replacement takes effect wherever this object file is linked;
// readMemStats refers to allocCounts, which keeps it in every program that reports memory
// statistics even though it sits in a static library.
#include "metrics/alloc_counters.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace voltkeeper::metrics {

namespace {

// Allocation and byte counts change together, the free count elsewhere: separate cache lines
// keep threads that mostly free from contending with threads that mostly allocate.
struct alignas(64) AllocSide {
  std::atomic<uint64_t> allocations{0};
  std::atomic<uint64_t> bytes{0};
};
struct alignas(64) FreeSide {
  std::atomic<uint64_t> frees{0};
};

// Constant-initialised, so counting works for allocations made before any dynamic
// initialisation has run.
constinit AllocSide allocSide;
constinit FreeSide freeSide;

void countAllocation(std::size_t size) {
  allocSide.allocations.fetch_add(1, std::memory_order_relaxed);
  allocSide.bytes.fetch_add(size, std::memory_order_relaxed);
}

// Returns null only when the memory is not there and no new-handler can make room.
void* allocate(std::size_t size, std::size_t alignment) {
  // Every call must yield a distinct pointer, also for size 0.
  if (size == 0) size = 1;
  for (;;) {
    void* p = nullptr;
    if (alignment <= alignof(std::max_align_t)) {
      p = std::malloc(size);
    } else if (::posix_memalign(&p, alignment, size) != 0) {
      p = nullptr;
    }
    if (p != nullptr) {
      countAllocation(size);
      return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) return nullptr;
    handler();
  }
}

void* allocateOrThrow(std::size_t size, std::size_t alignment) {
  void* p = allocate(size, alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  freeSide.frees.fetch_add(1, std::memory_order_relaxed);
  std::free(p);
}

constexpr std::size_t kDefault = alignof(std::max_align_t);

std::size_t toSize(std::align_val_t alignment) { return static_cast<std::size_t>(alignment); }

}  // namespace

AllocCounts allocCounts() {
  // Frees first, so that the allocation count read afterwards is normally at least as large.
  // Relaxed loads promise no more than that; readers clamp differences at 0.
  uint64_t frees = freeSide.frees.load(std::memory_order_relaxed);
  return AllocCounts{allocSide.allocations.load(std::memory_order_relaxed), frees,
                     allocSide.bytes.load(std::memory_order_relaxed)};
}

}  // namespace voltkeeper::metrics

using voltkeeper::metrics::allocateOrThrow;
using voltkeeper::metrics::kDefault;
using voltkeeper::metrics::release;
using voltkeeper::metrics::toSize;

// The definitions are weak so that a program replacing some forms itself (a benchmark that
// counts its own allocations) still links, its forms taking precedence. The array, nothrow and
// sized forms go through the plain forms, as the library's own defaults do, so that such a
// replacement sees every allocation and the counts here are not taken twice.

[[gnu::weak]] void* operator new(std::size_t size) { return allocateOrThrow(size, kDefault); }
[[gnu::weak]] void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocateOrThrow(size, toSize(alignment));
}
[[gnu::weak]] void operator delete(void* p) noexcept { release(p); }
[[gnu::weak]] void operator delete(void* p, std::align_val_t) noexcept { release(p); }

[[gnu::weak]] void* operator new[](std::size_t size) { return ::operator new(size); }
[[gnu::weak]] void* operator new[](std::size_t size, std::align_val_t alignment) {
  return ::operator new(size, alignment);
}
[[gnu::weak]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}
[[gnu::weak]] void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new[](size);
  } catch (...) {
    return nullptr;
  }
}
[[gnu::weak]] void* operator new(std::size_t size, std::align_val_t alignment,
                                 const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size, alignment);
  } catch (...) {
    return nullptr;
  }
}
[[gnu::weak]] void* operator new[](std::size_t size, std::align_val_t alignment,
                                   const std::nothrow_t&) noexcept {
  try {
    return ::operator new[](size, alignment);
  } catch (...) {
    return nullptr;
  }
}

[[gnu::weak]] void operator delete[](void* p) noexcept { ::operator delete(p); }
[[gnu::weak]] void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
[[gnu::weak]] void operator delete[](void* p, std::size_t) noexcept { ::operator delete[](p); }
[[gnu::weak]] void operator delete(void* p, const std::nothrow_t&) noexcept {
  ::operator delete(p);
}
[[gnu::weak]] void operator delete[](void* p, const std::nothrow_t&) noexcept {
  ::operator delete[](p);
}
[[gnu::weak]] void operator delete[](void* p, std::align_val_t alignment) noexcept {
  ::operator delete(p, alignment);
}
[[gnu::weak]] void operator delete(void* p, std::size_t, std::align_val_t alignment) noexcept {
  ::operator delete(p, alignment);
}
[[gnu::weak]] void operator delete[](void* p, std::size_t, std::align_val_t alignment) noexcept {
  ::operator delete[](p, alignment);
}
[[gnu::weak]] void operator delete(void* p, std::align_val_t alignment,
                                   const std::nothrow_t&) noexcept {
  ::operator delete(p, alignment);
}
[[gnu::weak]] void operator delete[](void* p, std::align_val_t alignment,
                                     const std::nothrow_t&) noexcept {
  ::operator delete[](p, alignment);
}
