/*
 * Caps the number of malloc arenas, ignoring whether mallopt accepted the value.
 */
#include "manager/src/platform/process_memory.hpp"

#include <malloc.h>

namespace manager::platform {

void limit_allocator_arenas(int arenas) { (void)::mallopt(M_ARENA_MAX, arenas); }

}  // namespace manager::platform
