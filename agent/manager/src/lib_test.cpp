#include "manager/src/lib.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/async/runtime.hpp"
#include "base/log/capture.hpp"
#include "manager/src/storage/db.hpp"

namespace manager {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A fatal error ends the process in production; here it unwinds the test.
struct Fatal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class RecordingAdapter : public adapters::Adapter {
 public:
  RecordingAdapter(std::string name, std::vector<std::string>& calls, bool fail_init = false,
                   bool fail_shutdown = false)
      : name_(std::move(name)), calls_(calls), fail_init_(fail_init), fail_shutdown_(fail_shutdown) {}

  base::async::Awaitable<base::Result<void>> init() override {
    calls_.push_back("init " + name_);
    if (fail_init_) co_return base::fail("pipe busy");
    co_return base::Result<void>{};
  }
  base::async::Awaitable<base::Result<void>> shutdown() override {
    calls_.push_back("shutdown " + name_);
    if (fail_shutdown_) co_return base::fail("still busy", base::Error("io"));
    co_return base::Result<void>{};
  }

 private:
  std::string name_;
  std::vector<std::string>& calls_;
  bool fail_init_;
  bool fail_shutdown_;
};

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    deps_.open_storage = [](const RuntimeConfig&) { return storage::open_memory_database(); };
    deps_.build_adapters = [](adapters::AdapterContext&) { return std::vector<std::unique_ptr<adapters::Adapter>>{}; };
    deps_.exit = [this](int code) { exit_code_ = code; };
    deps_.fatal = [](std::string_view message, const base::Error* cause) {
      throw Fatal(std::string(message) + (cause ? ": " + cause->diagnostic() : ""));
    };
  }

  // Runs the manager with a stop request already queued (or the stop channel
  // closed): it runs its whole start and stop sequence.
  void run(bool close_instead = false) {
    auto [sender, receiver] = base::async::mpsc::channel<StopRequest>(1);
    if (close_instead) {
      sender = ShutdownSender(std::move(sender));
      { auto dropped = std::move(sender); }
    } else {
      ASSERT_TRUE(sender.try_send(StopRequest{}));
    }
    RuntimeConfig config = default_runtime_config();
    config.api = "api.example.test";
    runtime_.block_on(run_manager(std::move(config), receiver, deps_));
  }

  base::async::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
  base::log::LogCapture log_;
  ManagerDeps deps_;
  std::optional<int> exit_code_;
};

TEST_F(ManagerTest, StartsAndStopsAdaptersInOrderAndExitsWithZero) {
  std::vector<std::string> calls;
  deps_.build_adapters = [&calls](adapters::AdapterContext& context) {
    EXPECT_EQ(context.uuid.size(), 36u);
    std::vector<std::unique_ptr<adapters::Adapter>> list;
    list.push_back(std::make_unique<RecordingAdapter>("sessions", calls));
    list.push_back(std::make_unique<RecordingAdapter>("tray", calls, /*fail_init=*/true));
    list.push_back(std::make_unique<RecordingAdapter>("startup", calls, false, /*fail_shutdown=*/true));
    return list;
  };
  run();
  EXPECT_THAT(calls, ElementsAre("init sessions", "init tray", "init startup", "shutdown sessions", "shutdown tray",
                                 "shutdown startup"));
  EXPECT_EQ(exit_code_, 0);
  const auto lines = log_.without_time();
  auto at = [&lines](std::string_view text) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; }) -
           lines.begin();
  };
  EXPECT_LT(at("Mg service started"), at("Error initializing adapter pipe busy"));
  EXPECT_LT(at("Error initializing adapter pipe busy"), at("Shutting down..."));
  EXPECT_TRUE(log_.contains(" WARN manager: Error shutting down adapter still busy\n\nCaused by:\n    io"));
}

TEST_F(ManagerTest, StartLineCarriesVersionUuidAndApi) {
  run();
  bool found = false;
  for (const auto& line : log_.without_time()) {
    if (line.starts_with(" INFO manager: Mg service started version=2.6.0 uuid=") &&
        line.ends_with(" api=api.example.test")) {
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(ManagerTest, ClosedStopChannelCountsAsStop) {
  run(/*close_instead=*/true);
  EXPECT_TRUE(log_.contains("Shutting down..."));
  EXPECT_EQ(exit_code_, 0);
}

TEST_F(ManagerTest, OpenFailuresAreFatalWithTheirOwnMessage) {
  struct Case {
    storage::OpenError::Kind kind;
    std::string_view message;
  } cases[] = {
      {storage::OpenError::Kind::Connection, "unable to open db: "},
      {storage::OpenError::Kind::MemoryConnection, "Error opening database connection: "},
  };
  for (const auto& c : cases) {
    deps_.open_storage = [&c](const RuntimeConfig&) -> base::Result<storage::Storage, storage::OpenError> {
      return std::unexpected(storage::OpenError(c.kind, base::Error("disk gone")));
    };
    try {
      run();
      ADD_FAILURE() << "no fatal error for " << c.message;
    } catch (const Fatal& fatal) {
      EXPECT_THAT(fatal.what(), ::testing::StartsWith(c.message));
      EXPECT_THAT(fatal.what(), HasSubstr("disk gone"));
    }
    EXPECT_FALSE(log_.contains("Mg service started"));
    EXPECT_FALSE(exit_code_.has_value());
  }
}

TEST_F(ManagerTest, DeviceUuidIsCreatedOnceThenReadAsStored) {
  auto opened = storage::open_memory_database();
  ASSERT_TRUE(opened);
  const storage::Storage storage = std::move(*opened);
  const std::string first = runtime_.block_on(load_device_uuid(storage, deps_.fatal));
  EXPECT_THAT(first, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_FALSE(log_.contains("Error fetching uuid"));
  EXPECT_EQ(runtime_.block_on(load_device_uuid(storage, deps_.fatal)), first);

  // A stored uuid in an unusual form is used unchanged.
  {
    auto guard = storage.try_lock();
    ASSERT_TRUE(guard);
    ASSERT_TRUE((*guard)->execute_batch("DELETE FROM device; INSERT INTO device (uuid) VALUES ('NOT-A-UUID');"));
  }
  EXPECT_EQ(runtime_.block_on(load_device_uuid(storage, deps_.fatal)), "NOT-A-UUID");
}

TEST_F(ManagerTest, UnreadableDeviceTableLogsThenFailedInsertIsFatal) {
  auto opened = storage::open_memory_database();
  ASSERT_TRUE(opened);
  const storage::Storage storage = std::move(*opened);
  {
    auto guard = storage.try_lock();
    ASSERT_TRUE(guard);
    ASSERT_TRUE((*guard)->execute_batch("DROP TABLE device;"));
  }
  try {
    runtime_.block_on(load_device_uuid(storage, deps_.fatal));
    ADD_FAILURE() << "no fatal error";
  } catch (const Fatal& fatal) {
    EXPECT_THAT(fatal.what(), ::testing::StartsWith("Unable to insert uuid: "));
  }
  int fetch_lines = 0;
  for (const auto& line : log_.without_time()) {
    if (line.starts_with("ERROR manager::storage::db: Error fetching uuid: ")) ++fetch_lines;
  }
  EXPECT_EQ(fetch_lines, 1);
}

}  // namespace
}  // namespace manager
