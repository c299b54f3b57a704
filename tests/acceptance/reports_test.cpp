// What the built agent reports to the service: the diagnostics package the
// tray or the server asks for, read back from the upload with its expected
// entries and none of the run's secrets in any of them; and the telemetry
// batches, the first beginning with the loss marker, every one carrying the
// device uuid.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "support/fake_mg/fake_mg.hpp"
#include "support/fake_mg/zip_reader.hpp"
#include "support/folder_swapper.hpp"
#include "support/world.hpp"

namespace {

using namespace std::chrono_literals;
using acceptance::World;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using tests::support::wait_until;

namespace fs = std::filesystem;

std::string str(std::string_view text) { return std::string(text); }

class ReportsTest : public acceptance::AcceptanceTest {
 protected:
  // The packages uploaded so far, each read back whole.
  std::vector<std::vector<fake_mg::ZipEntry>> packages() {
    std::vector<std::vector<fake_mg::ZipEntry>> read;
    for (const auto& upload : world().service().requests_to(fake_mg::paths::kUpload)) {
      auto file = fake_mg::uploaded_file(upload);
      if (!file) {
        ADD_FAILURE() << "an upload without its file part";
        continue;
      }
      auto entries = fake_mg::read_zip(*file);
      if (!entries) {
        ADD_FAILURE() << "the upload is no readable archive: " << entries.error();
        continue;
      }
      read.push_back(std::move(*entries));
    }
    return read;
  }

  // The folders of the packages on their way, in the agent's temporary folder.
  std::vector<fs::path> package_folders() {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(world().harness().base_dir() / "tmp", ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->path().filename().string().starts_with("marrowgate-diagnostics-")) found.push_back(it->path());
    }
    return found;
  }

  bool wait_for_packages(std::size_t n) {
    return wait_until([&] { return world().service().requests_to(fake_mg::paths::kUpload).size() >= n; },
                      acceptance::kPatience);
  }

  // The findings of the run's secrets in the entries of a package, unpacked
  // under the run's folder.
  std::vector<acceptance::Secrets::Finding> secrets_in(const std::vector<fake_mg::ZipEntry>& entries,
                                                       const std::string& name) {
    const fs::path folder = world().dir() / "received" / name;
    if (auto extracted = fake_mg::extract_zip(entries, folder); !extracted) {
      ADD_FAILURE() << "unpacking " << name << ": " << extracted.error();
    }
    return world().secrets().scan(folder);
  }
};

std::vector<std::string> names_of(const std::vector<fake_mg::ZipEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.name);
  return names;
}

TEST_F(ReportsTest, DiagnosticsAskedByTheTrayAndByTheServerArriveWithTheirEntriesAndNoSecret) {
  ASSERT_NO_FATAL_FAILURE(start_world({.mfa = true, .extra_toml = "connect_immediately = false\n"}));
  auto tray = world().tray();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(tray->login(world().email(), world().password(), world().mfa_code()));
  ASSERT_TRUE(tray->connect());
  ASSERT_TRUE(world().register_device_key());
  const auto uuid = world().agent_uuid();
  ASSERT_TRUE(uuid);

  ASSERT_TRUE(tray->send(ipc::msg::UploadDiagnosticPackage{}));
  ASSERT_TRUE(wait_for_packages(1)) << "no package from the tray's request";
  // The upload went where the service's presigned answer for this device said.
  const auto forms = world().service().requests_to(str(fake_mg::paths::kDebugReport) + *uuid + "/");
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_EQ(forms[0].header("X-Agent-Uuid"), *uuid);

  // The server's agent configuration asks for one too.
  ASSERT_TRUE(world().websocket().wait_for_connections(1, acceptance::kPatience));
  world().websocket().send(
      R"({"payload_id":"diag01","type":"agent.config","data":{"config":{"dirty":false,"requested_version":"",)"
      R"("pending_diagnostics":true,"log_level":"Any","pending_pbr_update":false}}})");
  ASSERT_TRUE(wait_for_packages(2)) << "no package from the server's request";
  ASSERT_TRUE(world().websocket().wait_for_type("agent.config.ack", 1, acceptance::kPatience));

  const auto read = packages();
  ASSERT_EQ(read.size(), 2u);
  for (std::size_t i = 0; i < read.size(); ++i) {
    SCOPED_TRACE("package " + std::to_string(i));
    const auto& entries = read[i];
    const auto names = names_of(entries);
    // The agent's own log files first (the source folder), then the staging
    // files in their fixed order.
    ASSERT_FALSE(names.empty());
    EXPECT_THAT(names.front(), MatchesRegex(R"(agent\.log\.[0-9]{4}-[0-9]{2}-[0-9]{2})"));
    std::vector<std::string> staged;
    std::copy_if(names.begin(), names.end(), std::back_inserter(staged), [](const std::string& name) {
      return !name.starts_with("agent.log.") && !name.starts_with("agent-tray.log");
    });
    EXPECT_EQ(staged, (std::vector<std::string>{"application.xml", "security.xml", "agent.toml",
                                                "installed-software.json", "routing-table.txt"}));
    for (const auto& name : {"agent.db", "key"}) {
      EXPECT_EQ(fake_mg::find_entry(entries, name), nullptr) << name << " left the machine";
    }

    const auto* log = fake_mg::find_entry(entries, names.front());
    EXPECT_EQ(log->method, 8);
    EXPECT_THAT(log->content, HasSubstr("Mg service started"));
    const auto* toml = fake_mg::find_entry(entries, "agent.toml");
    ASSERT_NE(toml, nullptr);
    EXPECT_THAT(toml->content, HasSubstr("api = '127.0.0.1:" + std::to_string(world().service().port()) + "'\n"));
    // The main table of the agent's namespace, with the tunnel up: its
    // networks and the private probe's host route through it.
    const auto* routes = fake_mg::find_entry(entries, "routing-table.txt");
    ASSERT_NE(routes, nullptr);
    EXPECT_THAT(routes->content, HasSubstr("Route { destination: 0.0.0.0, prefix: 1, gateway: Some(0.0.0.0), "));
    EXPECT_THAT(routes->content, HasSubstr("Route { destination: " + str(World::kPeerTunnelAddress) +
                                           ", prefix: 32, gateway: Some(0.0.0.0), "));
    const auto* software = fake_mg::find_entry(entries, "installed-software.json");
    ASSERT_NE(software, nullptr);
    EXPECT_THAT(software->content, StartsWith("["));

    for (const auto& finding : secrets_in(entries, "package-" + std::to_string(i))) {
      ADD_FAILURE() << "the " << finding.what << " appears in the package's " << finding.file.filename();
    }
  }
  // The second package's log saw the first upload go.
  const auto* later_log = fake_mg::find_entry(read[1], read[1].front().name);
  EXPECT_THAT(later_log->content, HasSubstr("Sending diagnostic package..."));
  EXPECT_EQ(world().count_log("Error sending diagnostics"), 0u);
}

// The service's TMPDIR is a folder another account may write to. That account
// takes every package folder made there and turns each file the agent
// writes in it into a link to a file only root may read: the agent's work
// lies in a folder of its own, and neither the package nor the upload holds
// that file.
TEST_F(ReportsTest, ASharedTmpdirGivesAnotherAccountNothing) {
  const tests::support::TempDir shared("mg-shared-tmp");
  ASSERT_EQ(::chown(shared.path().c_str(), World::kTrayUid, World::kTrayGid), 0);
  ASSERT_EQ(::chmod(shared.path().c_str(), 0755), 0);
  const tests::support::TempDir root_only("mg-root-only");
  const fs::path secret_file = root_only.path() / "secret";
  const std::string secret = "root-only-" + std::to_string(::getpid()) + "-content";
  std::ofstream(secret_file) << secret << "\n";
  ASSERT_EQ(::chmod(secret_file.c_str(), 0600), 0);
  world().secrets().add("root-only file", secret);
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = "connect_immediately = false\n", .tmpdir = shared.path()}));
  auto swapper =
      tests::support::FolderSwapper::start(shared.path(), "marrowgate-diagnostics", secret_file,
                                           tests::support::FolderSwapper::After::Written, World::kTrayUid,
                                           World::kTrayGid);
  ASSERT_TRUE(swapper);

  auto tray = world().tray();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(tray->login(world().email(), world().password()));
  ASSERT_TRUE(tray->send(ipc::msg::UploadDiagnosticPackage{}));
  ASSERT_TRUE(wait_for_packages(1)) << "no package; folders taken: " << swapper->folders_taken()
                                    << ", files replaced: " << swapper->files_replaced();
  for (const auto& upload : world().service().requests_to(fake_mg::paths::kUpload)) {
    const auto file = fake_mg::uploaded_file(upload);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->find(secret), std::string::npos) << "the upload holds the file";
  }
  const auto read = packages();
  ASSERT_EQ(read.size(), 1u);
  EXPECT_NE(fake_mg::find_entry(read[0], "agent.toml"), nullptr);
  for (const auto& finding : secrets_in(read[0], "package")) {
    ADD_FAILURE() << "the " << finding.what << " appears in the package's " << finding.file.filename();
  }
  EXPECT_EQ(swapper->folders_taken(), 0);
  EXPECT_TRUE(fs::is_empty(shared.path()));
}

// An agent ended while it sends a package (killed, or the machine lost its
// power) leaves its folder, with an archive perhaps large and partial; the
// next start removes it.
TEST_F(ReportsTest, APackageFolderLeftByAKilledAgentGoesAtTheNextStart) {
  const tests::support::TempDir tmpdir("mg-agent-tmp");
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = "connect_immediately = false\n", .tmpdir = tmpdir.path()}));
  world().service().push("POST", str(fake_mg::paths::kUpload), fake_mg::Reply::hang());
  auto tray = world().tray();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(tray->login(world().email(), world().password()));
  ASSERT_TRUE(tray->send(ipc::msg::UploadDiagnosticPackage{}));
  ASSERT_TRUE(wait_for_packages(1));
  const auto leftovers = [&] {
    std::vector<fs::path> found;
    for (const fs::path& folder : {tmpdir.path(), world().harness().base_dir() / "tmp"}) {
      std::error_code ec;
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with("marrowgate-diagnostics-")) found.push_back(it->path());
      }
    }
    return found;
  };
  tray.reset();
  const pid_t agent = world().harness().agent_pid();
  ASSERT_GT(agent, 0);
  ASSERT_EQ(::kill(agent, SIGKILL), 0);
  ASSERT_TRUE(world().harness().manager().wait_for_state(tests::support::kAgentService, "state=STOPPED"));
  const auto left = leftovers();
  ASSERT_FALSE(left.empty()) << "nothing was left to remove";

  world().start_agent();
  ASSERT_TRUE(world().agent_uuid(2));
  EXPECT_TRUE(wait_until([&] { return leftovers().empty(); }, acceptance::kPatience))
      << "left: " << ::testing::PrintToString(leftovers());
}

// Any account may ask for a package, signed in or not, and each zips the
// whole log folder: a flood of requests from one account, while its package
// is on its way, joins that package instead of queueing a build each.
TEST_F(ReportsTest, AFloodOfDiagnosticsRequestsFromOneAccountJoinsOnePackage) {
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = "connect_immediately = false\n"}));
  // The storage service takes its time with the first upload.
  world().service().push("POST", str(fake_mg::paths::kUpload), fake_mg::Reply::hang());
  auto tray = world().tray();
  ASSERT_TRUE(tray);
  // A package goes to the company of a session.
  ASSERT_TRUE(tray->login(world().email(), world().password()));
  ASSERT_TRUE(tray->send(ipc::msg::UploadDiagnosticPackage{}));
  ASSERT_TRUE(wait_for_packages(1)) << "no upload from the first request";
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(tray->send(ipc::msg::UploadDiagnosticPackage{}));
  // The tray's requests are handled in order: once this one is answered,
  // every request above was.
  ASSERT_TRUE(tray->ask<ipc::msg::AzClientId>(ipc::msg::FetchAzClientId{}));
  EXPECT_EQ(world().count_log("Compiling diagnostics package..."), 1u);
  EXPECT_EQ(world().service().requests_to(fake_mg::paths::kUpload).size(), 1u);
  // Another account is served all the while.
  auto other = world().tray(World::kDaemonUid, World::kDaemonGid);
  ASSERT_TRUE(other);
}

// Each package zips the whole log folder and goes up whole: a tray that asks
// for one again and again, while it is on its way and after it was sent, is
// answered by that package; the agent builds and uploads no other. Every
// request is handled: the tray's next question is answered after it.
TEST_F(ReportsTest, ATrayAskingAgainAndAgainIsAnsweredByThePackageJustSent) {
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = "connect_immediately = false\n"}));
  auto tray = world().tray();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(tray->login(world().email(), world().password()));
  // The tenancy's line for each package it starts.
  const auto started = [&] { return world().count_log("manager::tenancies::tenancy: Compiling diagnostics package"); };
  const auto state = [&] {
    return tray->send(ipc::msg::RequestState{}) &&
           tray->receive([](const ipc::MessageWrapper& w) { return std::holds_alternative<ipc::msg::State>(w.msg); });
  };
  for (int round = 0; round < 30; ++round) {
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(tray->send(ipc::msg::UploadDiagnosticPackage{}));
    // The account's tenancy answers the State after what it was asked before.
    ASSERT_TRUE(state());
    ASSERT_EQ(started(), 1u) << "round " << round;
    // The first package goes up meanwhile; the later rounds come after it
    // was sent and its folder removed.
    if (round == 0) {
      ASSERT_TRUE(wait_for_packages(1));
      ASSERT_TRUE(wait_until([&] { return package_folders().empty(); }, acceptance::kPatience));
    }
  }
  EXPECT_EQ(world().count_log("Compiling diagnostics package..."), 1u);
  EXPECT_EQ(world().service().requests_to(fake_mg::paths::kUpload).size(), 1u);
  EXPECT_EQ(world().count_log("Sending diagnostic package..."), 1u);
}

// A log folder named in agent.toml changes nothing: the agent logs to its
// logs folder, and that is where the package takes its files from.
TEST_F(ReportsTest, ALogFolderInTheConfigurationChangesNothing) {
  const tests::support::TempDir folder("mg-log-dir");
  {
    std::ofstream marker(folder.path() / "marker.txt");
    marker << "from the configured folder\n";
  }
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = "connect_immediately = false\nlog_dir = '" +
                                                     folder.path().string() + "'\n"}));
  auto tray = world().tray();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(tray->login(world().email(), world().password()));
  ASSERT_TRUE(tray->send(ipc::msg::UploadDiagnosticPackage{}));
  ASSERT_TRUE(wait_for_packages(1)) << "no package from the tray's request";

  const auto read = packages();
  ASSERT_EQ(read.size(), 1u);
  const auto names = names_of(read[0]);
  ASSERT_FALSE(names.empty());
  EXPECT_THAT(names.front(), MatchesRegex(R"(agent\.log\.[0-9]{4}-[0-9]{2}-[0-9]{2})"));
  EXPECT_EQ(fake_mg::find_entry(read[0], "marker.txt"), nullptr);
  EXPECT_THAT(fake_mg::find_entry(read[0], names.front())->content, HasSubstr("Mg service started"));
  const auto* toml = fake_mg::find_entry(read[0], "agent.toml");
  ASSERT_NE(toml, nullptr);
  EXPECT_THAT(toml->content, HasSubstr("log_dir = '" + (world().harness().base_dir() / "logs").string() + "'\n"));
  EXPECT_GT(world().count_log("Sending diagnostic package..."), 0u);
}

TEST_F(ReportsTest, TelemetryBatchesBeginWithTheLossMarkerAndCarryTheDeviceUuid) {
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = "connect_immediately = false\n"}));
  auto tray = world().tray();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(tray->login(world().email(), world().password()));
  // A change of connection state is uploaded a few seconds later.
  ASSERT_TRUE(tray->connect());
  ASSERT_TRUE(world().telemetry().wait_for_batches(1, acceptance::kPatience)) << "no batch after connecting";
  ASSERT_TRUE(tray->disconnect());
  // Stopping the agent uploads the rest.
  ASSERT_NO_FATAL_FAILURE(world().stop_agent());
  ASSERT_TRUE(wait_until(
      [&] {
        const auto batches = world().telemetry().batches();
        return std::any_of(batches.begin(), batches.end(), [](const fake_mg::TelemetryBatch& b) {
          return b.json.find(R"("state":"Disconnected")") != std::string::npos;
        });
      },
      acceptance::kPatience))
      << "the state after disconnecting was never uploaded";

  const auto uuid = world().agent_uuid();
  ASSERT_TRUE(uuid);
  // The same uuid the management-service client sends.
  const auto logins = world().service().requests_to(fake_mg::paths::kLoginAgent);
  ASSERT_FALSE(logins.empty());
  EXPECT_EQ(logins[0].header("X-Agent-Uuid"), *uuid);

  const auto batches = world().telemetry().batches();
  ASSERT_GE(batches.size(), 2u);
  const std::regex loss_first(R"(^\[\{"event_type":"Loss","ts":([0-9]+)\},\{.*\]$)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(batches[0].json, match, loss_first)) << batches[0].json.substr(0, 200);
  // The marker is stamped with the start, before anything it vouches for.
  const std::uint64_t loss_ts = std::stoull(match[1].str());
  const std::regex ts_pattern(R"("ts":([0-9]+))");
  for (auto it = std::sregex_iterator(batches[0].json.begin(), batches[0].json.end(), ts_pattern);
       it != std::sregex_iterator(); ++it) {
    EXPECT_LE(loss_ts, std::stoull((*it)[1].str()));
  }
  EXPECT_THAT(batches[0].json, HasSubstr(R"({"event_type":"ConnectionState",)"));
  for (std::size_t i = 0; i < batches.size(); ++i) {
    SCOPED_TRACE("batch " + std::to_string(i));
    EXPECT_EQ(batches[i].request.header("X-Agent-Uuid"), *uuid);
    EXPECT_EQ(batches[i].request.header("Content-Encoding"), "gzip");
    // Nothing was dropped, so only the first batch after the start has one.
    if (i > 0) EXPECT_EQ(batches[i].json.find(R"("event_type":"Loss")"), std::string::npos);
  }
}

}  // namespace
