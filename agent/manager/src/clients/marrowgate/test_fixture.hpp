#pragma once
// The client's tests against the fake management service over real TLS: a
// runtime, the fake with its test CA, a database in memory, a manual clock
// whose calendar starts at the real time (the fake issues tokens on real
// time) and captured log lines.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/http/log_target.hpp"
#include "base/json/json.hpp"
#include "base/log/capture.hpp"
#include "manager/src/clients/marrowgate/api_client.hpp"
#include "manager/src/storage/db.hpp"
#include "manager/src/storage/open.hpp"
#include "manager/src/storage/logouts_due.hpp"
#include "manager/src/storage/session.hpp"
#include "support/fake_mg/fake_mg.hpp"
#include "support/fake_mg/tokens.hpp"

namespace manager::clients::marrowgate::testing {

inline constexpr std::string_view kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr std::string_view kUid = "S-1-5-21-1-2-3-1000";

// The keys of a JSON object body, in order; empty when it is not one.
inline std::vector<std::string> json_keys(std::string_view body) {
  std::vector<std::string> keys;
  auto document = base::json::parse(body);
  if (!document || !document->root().is_object()) return keys;
  for (const base::json::Member member : document->root().members()) keys.emplace_back(member.key().as_string());
  return keys;
}

// A member's text in a JSON object body.
inline std::optional<std::string> json_text(std::string_view body, std::string_view key) {
  auto document = base::json::parse(body);
  if (!document || !document->root().is_object()) return std::nullopt;
  auto value = document->root().find(key);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

class ClientTest : public ::testing::Test {
 protected:
  std::int64_t now_seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.wall_now().time_since_epoch()).count();
  }
  // An access token of the fake's account expiring `from_now` after the
  // manual clock's present.
  std::string token_expiring_in(std::chrono::seconds from_now) const {
    return fake_mg::access_token(server_.account(), now_seconds() + from_now.count());
  }

  template <class T>
  T run(base::async::Awaitable<T> work) {
    return runtime_.block_on(std::move(work));
  }

  // Stores a session row for `uid` (and its user row).
  void store_session(std::string_view uid, const std::string& access, const std::string& refresh) {
    auto guard = storage_.try_lock();
    ASSERT_TRUE(guard);
    storage::save_user(**guard, uid, "User");
    ASSERT_TRUE(storage::save_session(**guard, uid, access, refresh));
  }

  std::optional<storage::SessionTokens> stored_session(std::string_view uid) {
    auto guard = storage_.try_lock();
    if (!guard) return std::nullopt;
    auto row = storage::read_session_tokens(**guard, storage::LogoutsDue(), uid);
    if (!row) return std::nullopt;
    return *row;
  }

  ApiClient make_client(std::string uid = std::string(kUid), std::string uuid = std::string(kUuid)) {
    auto client = try_make_client(std::move(uid), std::move(uuid));
    if (!client) ADD_FAILURE() << client.error().diagnostic();
    return std::move(*client);
  }

  base::Result<ApiClient, base::Error> try_make_client(std::string uid, std::string uuid = std::string(kUuid)) {
    {
      auto guard = storage_.try_lock();
      if (guard) storage::save_user(**guard, uid, "User");
    }
    ApiClientOptions options;
    options.ca_file = server_.ca_file();
    return run(new_api_client(runtime_.executor(), storage_, server_.api_url(), std::move(uuid), std::move(uid),
                               clock_, options));
  }

  // A client signed in with a token that expires in an hour.
  ApiClient signed_in_client() {
    store_session(kUid, token_expiring_in(std::chrono::hours(1)), "refresh-token");
    return make_client();
  }

  std::vector<std::string> lines_with(std::string_view text) const {
    std::vector<std::string> found;
    for (const std::string& line : log_.without_time()) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  // No captured line holds `secret`.
  void expect_not_logged(std::string_view secret) const {
    for (const std::string& line : log_.lines()) {
      EXPECT_EQ(line.find(secret), std::string::npos) << "secret in log line: " << line;
    }
  }

  // As the agent logs: libcurl's own trace stays at INFO (it shows request
  // lines, presigned upload addresses among them).
  static base::log::LogCapture::Options agent_log_options() {
    base::log::LogCapture::Options options;
    options.directives = {{std::string(base::http::kCurlLogTarget), base::log::Level::Info}};
    return options;
  }

  base::log::LogCapture log_{agent_log_options()};
  // On a whole second, so that a token's expiry (whole seconds) can be
  // exactly now + 300 s.
  base::async::ManualClock clock_{base::async::Clock::Instant{},
                                  std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
  // Before anything that holds an HTTP client or a task of it.
  base::async::Runtime runtime_{base::async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  fake_mg::FakeMg server_;
  storage::Storage storage_ = std::move(storage::open_memory_database(clock_.wall_now()).value());
  // The caller's tasks a logout starts its service-side part in; ends first.
  base::async::TaskSet background_{runtime_.executor()};
};

}  // namespace manager::clients::marrowgate::testing
