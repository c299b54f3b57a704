/*
 * Carries out the session handling's requests on the tenancy collection. collection_tenancies
 * wraps a collection; add_user on that wrapper gives an object with its own tenancy handle,
 * through which commands are sent and settings are asked for. Command methods report no outcome,
 * so a caller notices trouble only through a null tenancy or absent settings.
 */
#include "manager/src/adapters/win_event/session_tenancies.hpp"

#include "base/log/log.hpp"
#include "manager/src/tenancies/tenancy_handle.hpp"

namespace manager::adapters::win_event {
namespace {

constexpr std::string_view kLogTarget = "manager::adapters::win_event";

using base::async::Awaitable;
using tenancies::TenancyCommand;
using tenancies::TenancyHandle;

class HandleTenancy final : public UserTenancy {
 public:
  explicit HandleTenancy(TenancyHandle handle) : handle_(std::move(handle)) {}

  Awaitable<void> sync_user_data() override {
    TenancyCommand command = tenancies::cmd::SyncUserData{};
    co_await tenancies::tenancy_handle_send(handle_, std::move(command));
  }
  Awaitable<void> connect() override {
    TenancyCommand command = tenancies::cmd::Connect{};
    co_await tenancies::tenancy_handle_send(handle_, std::move(command));
  }
  // Whatever the cause of a missing answer, the caller sees only an empty optional.
  Awaitable<std::optional<ipc::Settings>> fetch_settings() override {
    auto settings = co_await tenancies::tenancy_fetch_settings(handle_);
    if (!settings) co_return std::nullopt;
    co_return std::move(*settings);
  }
  // The settings are moved into the command, so nothing of the caller's is referred to while the
  // send waits.
  Awaitable<void> apply_settings(ipc::Settings settings) override {
    TenancyCommand command = tenancies::cmd::ApplySettings{std::move(settings)};
    co_await tenancies::tenancy_handle_send(handle_, std::move(command));
  }

 private:
  TenancyHandle handle_;
};

class CollectionTenancies final : public SessionTenancies {
 public:
  explicit CollectionTenancies(tenancies::TenancyCollection collection) : collection_(std::move(collection)) {}

  Awaitable<std::shared_ptr<UserTenancy>> add_user(platform::OsUser user) override {
    std::optional<platform::OsUser> wanted = std::move(user);
    auto handle = co_await tenancies::tenancy_collection_add_user(collection_, std::move(wanted));
    // The reason is logged here because the caller gets only a null pointer, which it must test
    // before use.
    if (!handle) {
      MG_WARN("Unable to create tenancy: {}", handle.error().diagnostic());
      co_return nullptr;
    }
    // Each call makes a new wrapper, so comparing pointers does not tell whether two tenancies are
    // the same.
    co_return std::make_shared<HandleTenancy>(std::move(*handle));
  }
  Awaitable<void> push_active_users(platform::ActiveUserMap users) override {
    co_await tenancies::push_active_users(collection_, std::move(users));
  }
  Awaitable<void> disconnect_others(platform::OsUser user) override {
    co_await tenancies::tenancy_collection_disconnect_others(collection_, std::move(user));
  }

 private:
  tenancies::TenancyCollection collection_;
};

}  // namespace

std::shared_ptr<SessionTenancies> collection_tenancies(tenancies::TenancyCollection collection) {
  return std::make_shared<CollectionTenancies>(std::move(collection));
}

}  // namespace manager::adapters::win_event
