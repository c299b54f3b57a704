#pragma once
// The built agent with its real tunnel factory, under its own `mg-scm serve`,
// inside a private network namespace of the test's own, talking to the fake
// management service (and its telemetry sink) on that namespace's loopback,
// and spoken to by trays of a test account. What the fault and endurance
// tests share. Needs root (namespaces, trays of another account); without it
// the fixture skips.
//
// Members are made in SetUp, after the test's thread entered the private
// network, so that the service's threads and every process the test starts
// live in it.

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipc/message.hpp"
#include "support/agent_harness.hpp"
#include "support/fake_mg/fake_mg.hpp"
#include "support/fake_mg/telemetry_sink.hpp"
#include "support/netns.hpp"
#include "tray_client.hpp"

namespace tests::support {

inline constexpr uid_t kTrayUid = 65534;
inline constexpr gid_t kTrayGid = 65534;
inline constexpr const char* kTrayUser = "alice@example.com";

// A tray of the test account with its own message ids.
class Tray {
 public:
  explicit Tray(mg_tray::TrayClient client) : client_(std::move(client)) {}

  mg_tray::TrayClient& client() { return client_; }
  std::uint32_t next_id() { return id_ += 2; }

  // Sends `request` and waits up to `patience` for the `T` that answers it
  // (with its id); answers to earlier requests are skipped.
  template <class T>
  mg_tray::Result<T> ask(ipc::Message request, std::chrono::milliseconds patience = std::chrono::seconds(15)) {
    const std::uint32_t id = next_id();
    if (auto sent = client_.send({std::move(request), id}); !sent) return std::unexpected(sent.error());
    return next<T>([id](const ipc::MessageWrapper& w) { return w.id == id; }, patience);
  }
  template <class T>
  mg_tray::Result<T> next(std::function<bool(const ipc::MessageWrapper&)> wanted = {},
                          std::chrono::milliseconds patience = std::chrono::seconds(15)) {
    auto got = client_.receive_until(
        [&](const ipc::MessageWrapper& w) { return std::holds_alternative<T>(w.msg) && (!wanted || wanted(w)); },
        patience);
    if (!got) return std::unexpected(got.error());
    return std::get<T>(std::move(got->msg));
  }

  // A RequestState answered with a State.
  mg_tray::Result<ipc::State> request_state(std::chrono::milliseconds patience = std::chrono::seconds(10));
  // The switches of `settings` sent with the control policy now shown, and
  // the first State that shows them.
  mg_tray::Result<ipc::State> apply_settings(ipc::Settings settings);

 private:
  mg_tray::TrayClient client_;
  std::uint32_t id_ = 0;
};

class AgentFixture : public ::testing::Test {
 protected:
  void SetUp() override;

  fake_mg::FakeMg& server() { return *server_; }
  AgentHarness& harness() { return *harness_; }
  const AgentHarness& harness() const { return *harness_; }
  std::filesystem::path platform_dir() const { return harness().dir() / "platform"; }
  std::filesystem::path pipe() const { return harness().dir() / "pipes" / "com.zelkorin.mg"; }

  // Installs the agent (with its tunnel library beside it) and starts it.
  void start_agent();
  // A tray that has had its greeting; a test failure and none otherwise.
  std::optional<Tray> tray();
  // Signs the tray's account in with a password through the default
  // answers, and waits for the State that shows it.
  void log_in(Tray& tray);
  // The agent's process id as mg-scm reports it (0 when it runs none).
  pid_t agent_pid() const;
  // True when mg-scm reports the agent running.
  bool agent_running() const;
  // Log lines that hold `text`.
  std::size_t log_count(const std::string& text) const;

  std::filesystem::path key_file() const { return harness().base_dir() / "key"; }
  std::filesystem::path database() const { return harness().base_dir() / "agent.db"; }
  // The database key, recovered from the key file the way the agent does.
  std::string database_key() const;
  // `statements` run by the SQLCipher shell on the agent's database, keyed.
  Outcome query(const std::string& statements) const;

 private:
  std::unique_ptr<PrivateNetwork> network_;
  std::optional<fake_mg::FakeMg> server_;
  std::optional<fake_mg::TelemetrySink> sink_;
  // Last, so that the agent ends before the service it talks to.
  std::optional<AgentHarness> harness_;
};

}  // namespace tests::support
