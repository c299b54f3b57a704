/*
 * Runs the agent-configuration hook over a real tenancy collection with a real Updater behind it.
 * The same record is handled twice, first while the collection is empty and then after a tenancy
 * was added, which shows that the tenancy is looked up for each record and not when the hook is
 * built. Acknowledgements are gathered by a recording sender; the effect on the tenancy is read
 * from the captured log.
 */
#include "manager/src/updates/updates_hook.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "manager/src/platform/fake/fake_device_sources.hpp"
#include "manager/src/platform/linux/pidfd_process_control.hpp"
#include "manager/src/tenancies/test_fixture.hpp"

namespace manager::updates {
namespace {

using tenancies::testing::kAlice;

class AgentConfigurationHookTest : public tenancies::testing::TenancyTest {
 protected:
  adapters::websocket::MgSend recorder() {
    // The lambda is itself the coroutine and reaches `this` through the lambda object, so the
    // sender must stay alive until the awaited send has ended.
    return [this](data_model::MgPayload payload) -> base::async::Awaitable<base::Result<void>> {
      std::lock_guard lock(mutex_);
      sent_.push_back(std::move(payload));
      co_return base::Result<void>{};
    };
  }

  std::vector<data_model::MgPayload> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  std::mutex mutex_;
  std::vector<data_model::MgPayload> sent_;
};

TEST_F(AgentConfigurationHookTest, ActsForTheFirstTenancyOnceThereIsOne) {
  // No upgrade is asked for: no process is listed or ended, and no signature
  // verified.
  UpdaterDeps deps{.clock = clock_,
                   .runtime_config = std::make_shared<const RuntimeConfig>(config_),
                   .first_tenancy = first_tenancy_of(collection()),
                   .processes = std::make_shared<platform::fake::FakeProcessList>(),
                   .process_control = std::make_shared<platform::PidfdProcessControl>()};
  auto hook = agent_configuration_hook(
      std::make_shared<Updater>(runtime_.executor(), build_update_settings(), std::move(deps)));
  data_model::mg_payload::AgentConfig record;
  record.config.pending_pbr_update = true;

  run(hook(record, recorder()));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(lines_with(" WARN manager::updates: Agent config ignored because no tenancies exist").size(), 1u);

  tenancies::TenancyHandle handle = add(kAlice);
  run(hook(record, recorder()));
  // The hook only queues InvalidatePBRs, so the tenancy is synced before its log line is counted.
  sync(handle);
  EXPECT_EQ(lines_with("Message: InvalidatePBRs").size(), 1u);
  const auto acks = sent();
  ASSERT_EQ(acks.size(), 1u);
  const auto* ack = std::get_if<data_model::mg_payload::AgentConfigAck>(&acks[0]);
  ASSERT_NE(ack, nullptr);
  EXPECT_TRUE(ack->success);
  EXPECT_EQ(ack->message, "this success is fake");
}

}  // namespace
}  // namespace manager::updates
