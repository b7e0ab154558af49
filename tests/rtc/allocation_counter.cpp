/*
 * Replaces the global allocation functions to count calls and requested bytes, using relaxed
 * atomics because the totals order no other data.
 */
#include "tests/rtc/allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::uint64_t> allocations{0};
std::atomic<std::uint64_t> allocatedBytes{0};
}  // namespace

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  allocatedBytes.fetch_add(n, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure, so zero bytes are requested as
  // one.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace kelto::rtc {

std::uint64_t allocationCount() {
  return allocations.load(std::memory_order_relaxed);
}

std::uint64_t allocatedByteCount() {
  return allocatedBytes.load(std::memory_order_relaxed);
}

}  // namespace kelto::rtc
