#pragma once
// The tenancies' tests: a runtime, a manual clock (its calendar starts at the
// real time, as the fake service issues tokens on real time), the fake
// management service over TLS, a real database in memory, fake tunnels and
// Wi-Fi switch, a telemetry queue the test reads, and captured log lines.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <cstdlib>
#include <ctime>

#include "base/async/clock.hpp"
#include "base/async/eventually.hpp"
#include "base/async/runtime.hpp"
#include "base/async/timer.hpp"
#include "base/log/capture.hpp"
#include "manager/src/clients/telemetry/telemetry_handle.hpp"
#include "manager/src/storage/db.hpp"
#include "manager/src/storage/open.hpp"
#include "manager/src/storage/session.hpp"
#include "manager/src/tenancies/fake_deps.hpp"
#include "manager/src/tenancies/tenancy_collection.hpp"
#include "manager/src/wifi_protection/fake_wifi_protection.hpp"
#include "manager/src/wireguard/fake_tunnel.hpp"
#include "support/fake_mg/fake_mg.hpp"
#include "support/fake_mg/tokens.hpp"

namespace manager::tenancies::testing {

using namespace std::chrono_literals;

inline constexpr std::string_view kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline const platform::OsUser kAlice{.name = "alice", .domain = "WORKGROUP", .sid = "S-1-5-21-1-2-3-1001"};
inline const platform::OsUser kBob{.name = "bob", .domain = "WORKGROUP", .sid = "S-1-5-21-1-2-3-1002"};
inline const platform::OsUser kCarol{.name = "carol", .domain = "CORP", .sid = "S-1-5-21-1-2-3-1003"};

// A zone answer the tunnel configuration builds from.
inline data_model::ConfigResponse zone_answer(std::uint64_t id = 7, bool teleported = false) {
  data_model::ConfigResponse answer;
  answer.id = id;
  answer.interface.address = "10.8.0.5";
  answer.interface.dns = {"10.8.0.53"};
  answer.interface.mtu = 1380;
  answer.interface.dns_suffix = "corp.example";
  answer.peer.public_key = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
  answer.peer.endpoint = "203.0.113.7:51820";
  answer.public_probe = "https://probe.example/health";
  answer.private_probe = "10.8.0.1";
  answer.is_teleported = teleported;
  answer.zone_id = "zone-1";
  answer.zone_name = "Office";
  return answer;
}

inline data_model::DevicePosturePolicy posture_policy(std::string schedule, std::vector<std::string> files,
                                                     std::vector<std::string> processes) {
  data_model::DevicePosturePolicy policy;
  policy.schedule = std::move(schedule);
  policy.file_requirements = std::move(files);
  policy.process_requirements = std::move(processes);
  return policy;
}

// Sets the process's time zone for a scope.
class ZoneSetting {
 public:
  explicit ZoneSetting(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneSetting() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ZoneSetting(const ZoneSetting&) = delete;
  ZoneSetting& operator=(const ZoneSetting&) = delete;

 private:
  std::optional<std::string> old_;
};

class TenancyTest : public ::testing::Test {
 protected:
  TenancyTest() : TenancyTest(fake_mg::FakeMg::Options{}) {}
  // `server`: the fake service's options, such as a second thread for a
  // test that holds one answer while others are served.
  // `runtime`: the runtime's threads, such as kServingRuntime.
  explicit TenancyTest(fake_mg::FakeMg::Options server, base::async::RuntimeOptions runtime = kTestRuntime)
      : runtime_(runtime), server_(server) {
    config_.api = "127.0.0.1:" + std::to_string(server_.port());
  }

  // Two workers, so that tasks run against each other.
  static constexpr base::async::RuntimeOptions kTestRuntime{.worker_threads = 2, .blocking_threads = 2};
  // The runtime as the agent builds it: the tenancies on one worker, and
  // trays' connections served on loops of their own, a thread each.
  static constexpr base::async::RuntimeOptions kServingRuntime{
      .worker_threads = 1, .blocking_threads = 2, .serving_loops = 3};

  template <class T>
  T run(base::async::Awaitable<T> work) {
    return runtime_.block_on(std::move(work));
  }

  // The collection, made at first use with the configuration as it stands.
  const TenancyCollection& collection() {
    if (!tenancies_) {
      TenancyDeps deps = fake_tenancy_deps(runtime_.executor(), clock_, tunnels_.factory());
      deps.wifi_mechanisms = wifi_override_ ? wifi_override_ : wifi_;
      deps.collect_posture = [](data_model::DevicePosturePolicy) -> base::async::Awaitable<data_model::Posture> {
        data_model::Posture posture;
        posture.files = {"C:\\present"};
        co_return posture;
      };
      deps.posture_loop = posture_loop_;
      deps.machine_facts = machine_facts_;
      deps.build_diagnostics = build_diagnostics_;
      deps.api_options.ca_file = server_.ca_file();
      tenancies_.emplace(tenancy_collection_new(std::string(kUuid), storage_, telemetry_,
                                                 std::make_shared<const RuntimeConfig>(config_), std::move(deps)));
    }
    return tenancies_->handle();
  }

  TenancyHandle add(std::optional<platform::OsUser> user) {
    auto handle = run(tenancy_collection_add_user(collection(), std::move(user)));
    if (!handle) ADD_FAILURE() << handle.error().diagnostic();
    return std::move(*handle);
  }

  // Returns once the tenancy has handled every command queued before, and
  // the Wi-Fi protection switch has applied what they decided.
  ipc::Connection sync(const TenancyHandle& handle) {
    auto connection = run(tenancy_connection_state(handle));
    if (!connection) ADD_FAILURE() << "tenancy closed";
    run(tenancy_collection_wifi_settled(collection()));
    return connection.value_or(ipc::Connection{});
  }

  void send(const TenancyHandle& handle, TenancyCommand command) {
    run(tenancy_handle_send(handle, std::move(command)));
  }

  // The next event, or none after a safety limit of real time.
  std::optional<TenancyEvent> next_event(EventReceiver& events) {
    static base::async::SystemClock real;
    auto got = run(base::async::timeout(real, std::chrono::seconds(10), events.recv()));
    if (!got || !*got) return std::nullopt;
    return std::move(**got);
  }

  // The database, once no tenancy holds it (a tenancy of an earlier case may
  // still be writing); none when it stays held.
  auto locked_storage() {
    decltype(storage_.try_lock()) guard;
    base::async::testing::eventually([&] {
      guard = storage_.try_lock();
      return guard.has_value();
    });
    return guard;
  }

  // A session row for `uid` with a token of the fake's account; gives the
  // access token.
  std::string store_session(std::string_view uid, std::string user_name = "alice@example.com") {
    fake_mg::Account account = server_.account();
    account.email = std::move(user_name);
    const std::string access = fake_mg::access_token(account, fake_mg::unix_now() + 3600);
    auto guard = locked_storage();
    EXPECT_TRUE(guard);
    if (!guard) return access;
    storage::save_user(**guard, uid, "User");
    EXPECT_TRUE(storage::save_session(**guard, uid, access, "refresh-token"));
    return access;
  }

  std::int64_t count_rows(std::string_view sql) {
    auto guard = locked_storage();
    if (!guard) return -1;
    auto count = (*guard)->query_row(sql, [](const storage::Row& row) { return row.get<std::int64_t>(0); });
    return count.value_or(-1);
  }

  // Every telemetry record queued so far.
  std::vector<clients::telemetry::TelemetryEvent> telemetry_records() {
    std::vector<clients::telemetry::TelemetryEvent> records;
    while (auto command = telemetry_rx_.try_recv()) {
      if (auto* buffer = std::get_if<clients::telemetry::Buffer>(&*command)) {
        records.push_back(buffer->message.payload);
      }
    }
    return records;
  }

  std::vector<std::string> lines_with(std::string_view text) const {
    std::vector<std::string> found;
    for (const std::string& line : log_.without_time()) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  std::shared_ptr<wireguard::fake::FakeTunnel> tunnel(std::size_t index = 0) const { return tunnels_.at(index); }

  // Waits (in real time, as a safety net of 10 s) until `done` holds; for
  // effects of work that runs on its own, such as a timer's command.
  bool eventually(const std::function<bool()>& done) {
    return base::async::testing::eventually(done);
  }

  // The wall clock's present as the local date-time the tray would send.
  ipc::LocalDateTime local_now() const {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(clock_.wall_now()));
    std::tm local{};
    localtime_r(&seconds, &local);
    return *ipc::LocalDateTime::from_parts(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                                           static_cast<unsigned>(local.tm_mday), static_cast<unsigned>(local.tm_hour),
                                           static_cast<unsigned>(local.tm_min), static_cast<unsigned>(local.tm_sec));
  }

  base::log::LogCapture log_;
  base::async::ManualClock clock_{base::async::Clock::Instant{},
                                  std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
  base::async::Runtime runtime_;
  fake_mg::FakeMg server_;
  storage::Storage storage_ = std::move(storage::open_memory_database(clock_.wall_now()).value());
  std::pair<base::async::mpsc::Sender<clients::telemetry::TelemetryCommand>,
            base::async::mpsc::Receiver<clients::telemetry::TelemetryCommand>>
      telemetry_channel_ = base::async::mpsc::channel<clients::telemetry::TelemetryCommand>(1024);
  clients::telemetry::TelemetryHandle telemetry_{clients::telemetry::TelemetryHandle::Commands(telemetry_channel_.first), clock_};
  base::async::mpsc::Receiver<clients::telemetry::TelemetryCommand>& telemetry_rx_ = telemetry_channel_.second;
  wireguard::fake::FakeTunnelFactory tunnels_;
  std::shared_ptr<wifi_protection::fake::FakeWifiProtection> wifi_ =
      std::make_shared<wifi_protection::fake::FakeWifiProtection>();
  // Replaces the fake switch above when set before the collection is made.
  std::shared_ptr<wifi_protection::WifiProtection> wifi_override_;
  // What the tenancies get, when set before the collection is made.
  PostureLoop posture_loop_;
  MachineFactsSource machine_facts_;
  DiagnosticsBuilder build_diagnostics_;
  RuntimeConfig config_ = default_runtime_config();
  // Last: its tasks go before what they use.
  std::optional<TenancyCollectionOwner> tenancies_;
};

}  // namespace manager::tenancies::testing
