// The session adapter over this machine's stand-ins.

#include "base/log/log.hpp"
#include "manager/src/adapters/win_event/win_event.hpp"
#include "manager/src/platform/linux/event_feed.hpp"
#include "manager/src/platform/linux/event_log.hpp"
#include "manager/src/platform/platform_folder.hpp"
#include "manager/src/platform/secret_stores.hpp"
#include "manager/src/platform/tray_launch.hpp"
#include "manager/src/storage/keyring.hpp"

namespace manager::adapters::win_event {
namespace {
constexpr std::string_view kLogTarget = "manager::adapters::win_event";
}  // namespace

// Returns null when there is no tenancy collection or no platform directory. A feed that fails to
// start is only logged, and the adapter is still made. The lambdas capture shared pointers by
// value, so what they use stays alive after this function returns.
std::unique_ptr<Adapter> make_session_adapter(AdapterContext& context) {
  if (!context.tenancies) return nullptr;
  auto dir = platform::platform_directory();
  if (!dir) {
    MG_WARN("Session events unavailable: {}", base::Error::from(dir.error()).diagnostic());
    return nullptr;
  }
  // One log object serves both the feed server and the adapter's event subscription.
  auto log = platform::shared_event_log(*dir / platform::kEventStoreFile);
  std::shared_ptr<platform::EventFeedServer> feed;
  if (auto started = platform::EventFeedServer::start(*dir / platform::kEventFeedSocket, log); started) {
    feed = std::move(*started);
  } else {
    MG_WARN("Unable to start the event feed: {}", started.error().diagnostic());
  }
  // The tray launcher and the active user query share this session source.
  auto sessions = platform::make_session_source(dir->string());
  std::shared_ptr<const platform::Accounts> accounts = platform::make_accounts();
  auto tray = platform::make_tray_launcher({.sessions = sessions, .accounts = accounts, .program = {}});
  std::shared_ptr<platform::CredentialStore> credentials = platform::make_credential_store(*dir);

  SessionDeps deps{.clock = context.clock};
  deps.tenancies = collection_tenancies(*context.tenancies);
  deps.telemetry = context.telemetry;
  deps.event_log = log;
  deps.query_active_users = [sessions, accounts] { return platform::query_active_users(*sessions, *accounts); };
  deps.sid_to_account = [accounts](std::string sid) { return accounts->sid_to_account(sid); };
  deps.launch_tray = [tray](std::optional<std::string> sid) { return tray->launch(std::move(sid)); };
  // The string view points into id, which lives until the call returns. An absent id is passed on
  // as absent, not as an empty string.
  deps.store_last_active_user_id = [credentials](std::optional<std::string> id) {
    storage::store_last_active_user_id(*credentials, id ? std::optional<std::string_view>(*id) : std::nullopt);
  };
  deps.read_last_active_user_id = [credentials] { return storage::read_last_active_user_id(*credentials); };
  // The callback is set even when the feed did not start, so the null test has to happen when it
  // runs.
  deps.on_stop = [feed] {
    if (feed) feed->stop();
  };
  deps.executor = context.executor;
  return spawn_session_event_task(std::move(deps));
}

}  // namespace manager::adapters::win_event
