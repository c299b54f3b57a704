// Counts heap allocations so that tests can see how much a decoder allocates
// for hostile input. The test binary's global operator new is replaced;
// under ThreadSanitizer, whose runtime defines operator new itself (a second
// definition does not link), the runtime's allocation hook counts instead
// (it also sees malloc, which only adds to what is counted).
#include "ipc/test_support.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#include <sanitizer/allocator_interface.h>
#define MG_ALLOCATION_PROBE_HOOK 1
#endif
#endif

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_count{0};
std::atomic<std::size_t> g_total{0};
std::atomic<std::size_t> g_largest{0};

void count(std::size_t size) {
  if (!g_counting.load(std::memory_order_relaxed)) return;
  g_count.fetch_add(1, std::memory_order_relaxed);
  g_total.fetch_add(size, std::memory_order_relaxed);
  std::size_t largest = g_largest.load(std::memory_order_relaxed);
  while (size > largest && !g_largest.compare_exchange_weak(largest, size, std::memory_order_relaxed)) {
  }
}

#ifdef MG_ALLOCATION_PROBE_HOOK

void on_allocation(const volatile void* /*block*/, std::size_t size) { count(size); }
void on_free(const volatile void* /*block*/) {}

// Once, before the first probe counts; the hook stays for the process.
void install() {
  [[maybe_unused]] static const int installed = __sanitizer_install_malloc_and_free_hooks(on_allocation, on_free);
}

#else

void install() {}

void* allocate(std::size_t size) {
  count(size);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

#endif

}  // namespace

#ifndef MG_ALLOCATION_PROBE_HOOK
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace ipc::testing {

AllocationProbe::AllocationProbe() {
  install();
  g_count = 0;
  g_total = 0;
  g_largest = 0;
  g_counting = true;
}

AllocationProbe::~AllocationProbe() { g_counting = false; }

AllocationStats AllocationProbe::stats() const { return {g_count.load(), g_total.load(), g_largest.load()}; }

}  // namespace ipc::testing
