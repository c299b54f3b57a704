#pragma once
// What every tenancy needs, for tests and test agents: the parts a test
// checks are added to what this gives.

#include <utility>

#include "base/async/awaitable.hpp"
#include "base/async/clock.hpp"
#include "base/codec/random.hpp"
#include "manager/src/tenancies/tenancy.hpp"
#include "manager/src/wireguard/tunnel.hpp"

namespace manager::tenancies::testing {

// Tunnels from `make_tunnel` and key pairs from the system's random source
// (the fake one is for one thread, and tenancies are made on several);
// nothing more: no Wi-Fi protection switch, empty postures and machine
// facts, no scheduled posture reports, no diagnostics package.
inline TenancyDeps fake_tenancy_deps(const base::async::Executor& executor, base::async::Clock& clock,
                                     wireguard::TunnelFactory make_tunnel) {
  return TenancyDeps{.executor = executor,
                     .clock = clock,
                     .make_tunnel = std::move(make_tunnel),
                     .random = base::codec::system_random()};
}

}  // namespace manager::tenancies::testing
