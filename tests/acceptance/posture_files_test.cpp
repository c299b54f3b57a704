// A local account against the built agent's posture check: the check reads
// the executable of every running process, and anyone may run a process
// from a file of their own making.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "manager/src/platform/linux/cms_signature.hpp"
#include "support/fake_mg/fake_mg.hpp"
#include "support/world.hpp"

extern char** environ;

namespace {

using acceptance::World;
using tests::support::wait_until;

namespace fs = std::filesystem;
namespace paths = fake_mg::paths;

// The roots the agent trusts for signatures: the system's TLS bundle.
constexpr const char* kSystemTrustStore = "/etc/ssl/certs/ca-certificates.crt";

class PostureFilesTest : public acceptance::AcceptanceTest {};

// The planted file and the process run from it, both gone at the end (the
// artefact check reads every file of the run).
struct Planted {
  fs::path file;
  pid_t pid = -1;
  ~Planted() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove(file, ignored);
  }
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `program`, then nothing up to `size` bytes (a sparse file: it costs no
// disk), then a signature of other content that `cert_pem` made: it
// chains, so only reading every byte shows that the digest is wrong.
void write_sparse_signed(const fs::path& path, const std::string& program, std::uint64_t size,
                         const std::string& cert_pem, const std::string& key_pem) {
  auto signed_x = manager::platform::append_cms_signature("x", cert_pem, key_pem);
  ASSERT_TRUE(signed_x) << signed_x.error().message();
  const std::string tail = signed_x->substr(1);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, program.data(), program.size(), 0), static_cast<ssize_t>(program.size()));
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size)), static_cast<ssize_t>(tail.size()));
  ::close(fd);
}

// A sparse file of terabytes, "signed" with a web server's certificate, run
// by an unprivileged account while the service asks for the posture again
// and again: the agent reports it as unsigned, keeps answering trays and
// stops in time.
TEST_F(PostureFilesTest, ASparseSignedFileStallsNeitherTheTraysNorTheStop) {
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = "connect_immediately = false\n"}));
  // A certificate a public authority would issue for a web server: in this
  // test's mount namespace, the fake service's authority is the system's.
  ASSERT_EQ(::mount(world().service().ca_file().c_str(), kSystemTrustStore, nullptr, MS_BIND, nullptr), 0)
      << "bind the test authority over " << kSystemTrustStore;
  auto tray = world().tray();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(tray->login(world().email(), world().password()));
  ASSERT_TRUE(world().websocket().wait_for_connections(1, acceptance::kPatience));
  const auto uuid = world().agent_uuid();
  ASSERT_TRUE(uuid);

  const fs::path folder = world().dir() / "planted";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  const fs::path planted = folder / "sleeper";
  Planted process{.file = planted};
  ASSERT_NO_FATAL_FAILURE(write_sparse_signed(planted, read_file("/bin/sleep"), std::uint64_t{8} << 40,
                                              world().service().ca().cert_chain_pem(),
                                              world().service().ca().key_pem()));
  ASSERT_EQ(::chown(planted.c_str(), World::kTrayUid, World::kTrayGid), 0);
  std::vector<std::string> args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", planted.string(),
                                   "1000"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ASSERT_EQ(::posix_spawn(&process.pid, "/usr/bin/setpriv", nullptr, nullptr, argv.data(), environ), 0);
  ASSERT_TRUE(wait_until(
      [&] {
        std::error_code ec;
        return fs::read_symlink("/proc/" + std::to_string(process.pid) + "/exe", ec) == planted;
      },
      acceptance::kPatience))
      << "the planted program does not run";

  // The service publishes a policy that asks for the processes (the
  // tenancy's own pass and the service's report), then asks twice more.
  const std::string policy =
      R"({"schedule":"1h","disk_encryption_requirements":[],"registry_key_requirements":[],"file_requirements":[],)"
      R"("process_requirements":["sleeper"]})";
  world().websocket().send(R"({"payload_id":"pp0001","type":"posture.policy.changed","data":{"policy":)" + policy +
                           R"(,"user_id":")" + world().service().account().user_id + R"("}})");
  const std::string posture_path = std::string(paths::kPosture) + *uuid + "/";
  ASSERT_TRUE(wait_until([&] { return world().service().requests_to(posture_path).size() >= 2; },
                         acceptance::kPatience))
      << "no posture report";
  for (const char* id : {"sp0001", "sp0002"}) {
    world().websocket().send(R"({"payload_id":")" + std::string(id) + R"(","type":"send.posture.data","data":null})");
  }
  ASSERT_TRUE(wait_until([&] { return world().service().requests_to(posture_path).size() >= 4; },
                         acceptance::kPatience))
      << "the later posture reports did not come";
  for (const auto& report : world().service().requests_to(posture_path)) {
    EXPECT_THAT(report.body, ::testing::HasSubstr(R"({"binary_path":")" + planted.string() +
                                                  R"(","publisher":"","hash":""})"));
  }
  EXPECT_EQ(world().count_log("Posture collection took longer than"), 0u);

  // Trays are answered all the while: a new one of another account is
  // greeted, and the first one's request answered.
  auto other = world().tray(World::kDaemonUid, World::kDaemonGid);
  ASSERT_TRUE(other);
  EXPECT_TRUE(tray->ask<ipc::msg::AzClientId>(ipc::msg::FetchAzClientId{}));

  // The stop meets its deadline (the harness waits for it).
  ASSERT_NO_FATAL_FAILURE(world().stop_agent());
}

}  // namespace
