#pragma once
// Tuning of the service process's own memory, applied once at its start.

namespace manager::platform {

// Caps the allocator's per-thread arenas at `arenas`. The agent runs about
// twenty threads that each allocate little and seldom at once; an arena per
// thread keeps freed pages of each one resident for nothing.
void limit_allocator_arenas(int arenas);

}  // namespace manager::platform
