#pragma once
// Heap allocations through operator new, counted for benchmarks that report
// allocations per operation. Linking allocation_count.cpp replaces the
// program's global operator new and delete.

#include <cstddef>

namespace bench {

// Allocations made so far by the whole program.
std::size_t allocations();

}  // namespace bench
