// The program's replacement of the global allocation functions: each one counts and forwards to
// malloc. The definitions must stay visible to the dynamic linker: the project builds with hidden
// visibility, and a hidden operator new would count only the program's own allocations, not those
// of the runtime and module libraries, which are the ones we want to see.

#include "allocationcounter.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

#define BENCH_VISIBLE __attribute__((visibility("default")))

namespace {

std::atomic<std::uint64_t> gAllocations{0};

void* Allocate(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (size == 0) size = 1;
  if (void* p = std::malloc(size)) return p;
  throw std::bad_alloc();
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  const auto align = static_cast<std::size_t>(alignment);
  // aligned_alloc wants a size that is a multiple of the alignment.
  const std::size_t rounded = (size + align - 1) / align * align;
  if (void* p = std::aligned_alloc(align, rounded == 0 ? align : rounded)) return p;
  throw std::bad_alloc();
}

}  // namespace

namespace bench {

std::uint64_t AllocationCount() {
  return gAllocations.load(std::memory_order_relaxed);
}

}  // namespace bench

BENCH_VISIBLE void* operator new(std::size_t size) {
  return Allocate(size);
}
BENCH_VISIBLE void* operator new[](std::size_t size) {
  return Allocate(size);
}
BENCH_VISIBLE void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
BENCH_VISIBLE void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
BENCH_VISIBLE void* operator new(std::size_t size, std::align_val_t alignment) {
  return AllocateAligned(size, alignment);
}
BENCH_VISIBLE void* operator new[](std::size_t size, std::align_val_t alignment) {
  return AllocateAligned(size, alignment);
}

BENCH_VISIBLE void operator delete(void* p) noexcept {
  std::free(p);
}
BENCH_VISIBLE void operator delete[](void* p) noexcept {
  std::free(p);
}
BENCH_VISIBLE void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
BENCH_VISIBLE void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
BENCH_VISIBLE void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
BENCH_VISIBLE void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
BENCH_VISIBLE void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
BENCH_VISIBLE void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
BENCH_VISIBLE void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
BENCH_VISIBLE void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
