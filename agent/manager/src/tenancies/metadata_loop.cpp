/*
 * Reports a tenancy's metadata in an endless cycle of sleeping, gathering and posting, which ends
 * when gathering yields nothing.
 */
#include "manager/src/tenancies/metadata_loop.hpp"

#include <utility>

#include "base/async/timer.hpp"
#include "base/codec/diagnostic.hpp"
#include "base/log/log.hpp"

namespace manager::tenancies {
namespace {

constexpr std::string_view kLogTarget = "manager::tenancies::tenancy_handle";

}  // namespace

base::async::Awaitable<void> metadata_loop(TenancyHandle handle, base::async::ClockRef clock) {
  for (;;) {
    // The period runs from the end of the previous post, so a slow one shifts those after it, and
    // a failed one is followed by a full period's wait.
    co_await base::async::sleep(clock, kMetadataPeriod);
    auto metadata = co_await tenancy_metadata(handle);
    // Nobody left to report for.
    if (!metadata) co_return;
    auto sent = co_await post_tenancy_metadata(handle, std::move(*metadata));
    if (sent) {
      MG_DEBUG("metadata succeeded {}", base::codec::diagnostic(*sent));
    } else if (sent.error().kind() != ApiError::Kind::LoggedOut) {
      MG_WARN("Error sending metadata {}", base::codec::diagnostic(sent.error()));
    }
  }
}

}  // namespace manager::tenancies
