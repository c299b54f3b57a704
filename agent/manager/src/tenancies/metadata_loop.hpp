#pragma once
// The task beside every tenancy that reports the device's metadata to the
// management service every 12 hours, through the tenancy's handle. It logs
// under the target of the handle whose operations it runs,
// "manager::tenancies::tenancy_handle".

#include <chrono>

#include "base/async/awaitable.hpp"
#include "base/async/clock.hpp"
#include "manager/src/tenancies/tenancy_handle.hpp"

namespace manager::tenancies {

inline constexpr std::chrono::seconds kMetadataPeriod{43200};

// Forever: sleep 12 hours on `clock`, then post the metadata (DEBUG
// "metadata succeeded ", WARN "Error sending metadata ", nothing for
// LoggedOut). Ends when the tenancy has ended. `clock` must outlive it.
base::async::Awaitable<void> metadata_loop(TenancyHandle handle, base::async::ClockRef clock);

}  // namespace manager::tenancies
