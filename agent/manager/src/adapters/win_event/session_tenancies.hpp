#pragma once
// What the session handling does to tenancies, as a narrow interface: the
// agent's tenancy collection behind it in production, a recording fake in
// tests.

#include <memory>
#include <optional>

#include "base/async/awaitable.hpp"
#include "ipc/records.hpp"
#include "manager/src/platform/os_user.hpp"
#include "manager/src/platform/sessions.hpp"
#include "manager/src/tenancies/tenancy_collection.hpp"

namespace manager::adapters::win_event {

// One user's tenancy.
class UserTenancy {
 public:
  virtual ~UserTenancy() = default;
  virtual base::async::Awaitable<void> sync_user_data() = 0;
  virtual base::async::Awaitable<void> connect() = 0;
  // None when the tenancy has ended and gives no answer.
  virtual base::async::Awaitable<std::optional<ipc::Settings>> fetch_settings() = 0;
  virtual base::async::Awaitable<void> apply_settings(ipc::Settings settings) = 0;
};

class SessionTenancies {
 public:
  virtual ~SessionTenancies() = default;
  // The user's tenancy, created when there is none; none when it cannot be
  // made.
  virtual base::async::Awaitable<std::shared_ptr<UserTenancy>> add_user(platform::OsUser user) = 0;
  // Publishes the active users and whether connections are enabled.
  virtual base::async::Awaitable<void> push_active_users(platform::ActiveUserMap users) = 0;
  // Disconnects every tenancy that is not `user`'s.
  virtual base::async::Awaitable<void> disconnect_others(platform::OsUser user) = 0;
};

std::shared_ptr<SessionTenancies> collection_tenancies(tenancies::TenancyCollection collection);

}  // namespace manager::adapters::win_event
