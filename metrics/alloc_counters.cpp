// Replaces the global operator new and delete family with the C library allocator plus three
// counts kept per thread. The replacement takes effect wherever this object file is linked;
// readMemStats refers to allocCounts, which keeps it in every program that reports memory
// statistics even though it sits in a static library.
#include "metrics/alloc_counters.h"

#include <malloc.h>
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace voltkeeper::metrics {

namespace {

// Each thread counts in a slot of its own, so that counting costs a plain add on a cache line
// no other thread writes: shared counters would bounce between the cores of every thread that
// allocates. A thread takes a slot on its first allocation and keeps it; the slot keeps its
// counts after the thread ends, so the sums stay whole. Threads beyond the last slot share it,
// with atomic adds.
struct alignas(64) Slot {
  std::atomic<uint64_t> allocations{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> frees{0};
};

constexpr std::size_t kSlots = 256;

// Constant-initialised, so counting works for allocations made before any dynamic
// initialisation has run. Untouched slots cost no resident memory.
constinit Slot slots[kSlots];
constinit std::atomic<std::size_t> slotsTaken{0};
constinit thread_local Slot* threadSlot = nullptr;

Slot& mySlot() {
  Slot* slot = threadSlot;
  if (slot == nullptr) {
    const std::size_t taken = slotsTaken.fetch_add(1, std::memory_order_relaxed);
    slot = &slots[taken < kSlots ? taken : kSlots - 1];
    threadSlot = slot;
  }
  return *slot;
}

// Only this thread writes its slot unless it is the shared last one.
void add(Slot& slot, std::atomic<uint64_t>& count, uint64_t amount) {
  if (&slot == &slots[kSlots - 1]) {
    count.fetch_add(amount, std::memory_order_relaxed);
  } else {
    count.store(count.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
  }
}

void countAllocation(std::size_t size) {
  Slot& slot = mySlot();
  add(slot, slot.allocations, 1);
  add(slot, slot.bytes, size);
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
  Slot& slot = mySlot();
  add(slot, slot.frees, 1);
  std::free(p);
}

constexpr std::size_t kDefault = alignof(std::max_align_t);

std::size_t toSize(std::align_val_t alignment) { return static_cast<std::size_t>(alignment); }

// glibc gives every thread that meets a busy arena an arena of its own, up to eight per core.
// The service's threads allocate little and mostly from their per-thread caches, so more arenas
// buy no speed; they do multiply the heap kept idle, and the work of mallinfo2, which the memory
// statistics call on every scrape and which walks every arena's free lists under its lock.
constexpr int kMallocArenas = 2;

// glibc serves a block this large or larger with a mapping of its own, which goes back to the
// system when freed. By default it raises that threshold to the size of each mapped block
// freed, up to 32 MiB, so after one large request the next ones come from the arenas, whose
// free space stays with the process. Setting the threshold keeps it where it is.
constexpr int kMmapThreshold = 128 * 1024;

[[gnu::constructor]] void tuneMalloc() {
  ::mallopt(M_ARENA_MAX, kMallocArenas);
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
}

}  // namespace

AllocCounts allocCounts() {
  // Frees first, so that the allocation count read afterwards is normally at least as large.
  // Relaxed loads promise no more than that; readers clamp differences at 0.
  const std::size_t used = std::min(slotsTaken.load(std::memory_order_acquire), kSlots);
  AllocCounts counts;
  for (std::size_t i = 0; i < used; ++i)
    counts.frees += slots[i].frees.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < used; ++i) {
    counts.allocations += slots[i].allocations.load(std::memory_order_relaxed);
    counts.bytes += slots[i].bytes.load(std::memory_order_relaxed);
  }
  return counts;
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
