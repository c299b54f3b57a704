// Replaces the global operator new of the test binary so that tests can see
// how much a decoder allocates for hostile input.
#include "ipc/test_support.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_count{0};
std::atomic<std::size_t> g_total{0};
std::atomic<std::size_t> g_largest{0};

void* allocate(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) {
    g_count.fetch_add(1, std::memory_order_relaxed);
    g_total.fetch_add(size, std::memory_order_relaxed);
    std::size_t largest = g_largest.load(std::memory_order_relaxed);
    while (size > largest && !g_largest.compare_exchange_weak(largest, size, std::memory_order_relaxed)) {
    }
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace ipc::testing {

AllocationProbe::AllocationProbe() {
  g_count = 0;
  g_total = 0;
  g_largest = 0;
  g_counting = true;
}

AllocationProbe::~AllocationProbe() { g_counting = false; }

AllocationStats AllocationProbe::stats() const { return {g_count.load(), g_total.load(), g_largest.load()}; }

}  // namespace ipc::testing
