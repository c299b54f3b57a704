// The command line of mg-scm, as scripts use it: a `serve` process in a
// temporary folder, the other forms run against it, and a tiny service.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Bound on any one child process.
constexpr auto kPatience = 20s;

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::vector<std::string> environment_with(const std::string& socket) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    if (!std::string_view(*entry).starts_with("MG_SCM_SOCKET=")) environment.emplace_back(*entry);
  }
  if (!socket.empty()) environment.push_back("MG_SCM_SOCKET=" + socket);
  return environment;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Waits for `pid` at most kPatience; kills it after that.
int wait_bounded(pid_t pid) {
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "child " << pid << " did not end in time";
      return -1;
    }
    std::this_thread::sleep_for(2ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs `program` with `args` to its end, capturing both outputs.
Outcome run(const std::string& program, std::vector<std::string> args, const std::string& socket) {
  int out_pipe[2];
  int err_pipe[2];
  EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  args.insert(args.begin(), program);
  auto argv = pointers(args);
  auto environment = environment_with(socket);
  auto envp = pointers(environment);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Outcome outcome;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot run " << program;
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return outcome;
  }
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open_pipes = 2;
  while (open_pipes > 0 && ::poll(fds, 2, static_cast<int>(std::chrono::milliseconds(kPatience).count())) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  outcome.exit_code = wait_bounded(pid);
  return outcome;
}

class MgScmCli : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "mg-scm-cli-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    socket_ = (dir_ / "scm.sock").string();
    log_file_ = dir_ / "serve.log";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args{MG_SCM, "serve"};
    auto argv = pointers(args);
    auto environment = environment_with(socket_);
    auto envp = pointers(environment);
    ASSERT_EQ(::posix_spawn(&serve_pid_, MG_SCM, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (scm({"list"}).exit_code != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "mg-scm serve did not come up";
      std::this_thread::sleep_for(5ms);
    }
  }

  void TearDown() override {
    if (serve_pid_ > 0) {
      ::kill(serve_pid_, SIGTERM);
      ::kill(serve_pid_, SIGTERM);  // the second one ends the wait at once
      wait_bounded(serve_pid_);
    }
    std::filesystem::remove_all(dir_);
  }

  Outcome scm(std::vector<std::string> args) { return run(MG_SCM, std::move(args), socket_); }

  // Waits (bounded) until the first line of `query NAME` starts with `prefix`.
  bool wait_for(const std::string& name, const std::string& prefix) {
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (!scm({"query", name}).out.starts_with(prefix)) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::vector<std::string> serve_log() const {
    std::ifstream in(log_file_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::filesystem::path dir_;
  std::string socket_;
  std::filesystem::path log_file_;
  pid_t serve_pid_ = 0;
};

// Fails with the Windows error code on standard error.
::testing::Matcher<const Outcome&> FailsWith(int code) {
  return AllOf(::testing::Field(&Outcome::exit_code, 1),
               ::testing::Field(&Outcome::err, StartsWith("mg-scm: error " + std::to_string(code) + ": ")));
}

::testing::Matcher<const Outcome&> Succeeds(const std::string& out = "") {
  return AllOf(::testing::Field(&Outcome::exit_code, 0), ::testing::Field(&Outcome::out, out),
               ::testing::Field(&Outcome::err, ""));
}

TEST_F(MgScmCli, DrivesAServiceThroughItsLife) {
  EXPECT_THAT(scm({"create", "svc", MG_SCM_TEST_SERVICE}), Succeeds());
  EXPECT_THAT(scm({"create", "svc", MG_SCM_TEST_SERVICE}), FailsWith(1073));
  EXPECT_THAT(scm({"query", "svc"}), Succeeds("state=STOPPED exit=-\n"));
  const auto missing = scm({"query", "nothing"});
  EXPECT_THAT(missing, FailsWith(1060));
  EXPECT_EQ(missing.err, "mg-scm: error 1060: The specified service does not exist as an installed service.\n");
  EXPECT_THAT(scm({"stop", "svc"}), FailsWith(1062));

  EXPECT_THAT(scm({"start", "svc"}), Succeeds());
  EXPECT_THAT(scm({"start", "svc"}), FailsWith(1056));
  ASSERT_TRUE(wait_for("svc", "state=RUNNING"));
  EXPECT_THAT(scm({"query", "svc"}),
              Succeeds("state=RUNNING exit=-\n"
                       "status type=0x10 state=4 accepts=0x01 win32=0 specific=0 checkpoint=0 wait=0\n"));
  EXPECT_THAT(scm({"control", "svc", "4"}), Succeeds("0\n"));
  EXPECT_THAT(scm({"control", "svc", "200"}), Succeeds("120\n"));
  EXPECT_THAT(scm({"control", "svc", "2"}), FailsWith(1052));
  EXPECT_THAT(scm({"list"}).out, StartsWith("svc\tstate=RUNNING exit=- type=0x10 pid="));

  EXPECT_THAT(scm({"stop", "svc"}), Succeeds());
  ASSERT_TRUE(wait_for("svc", "state=STOPPED"));
  EXPECT_THAT(scm({"query", "svc"}).out, StartsWith("state=STOPPED exit=0\n"));
  EXPECT_THAT(scm({"stop", "svc"}), FailsWith(1062));

  // Deleting a running service: it stays until it stops, refusing to open.
  EXPECT_THAT(scm({"start", "svc"}), Succeeds());
  ASSERT_TRUE(wait_for("svc", "state=RUNNING"));
  EXPECT_THAT(scm({"delete", "svc"}), Succeeds());
  EXPECT_THAT(scm({"delete", "svc"}), FailsWith(1072));
  EXPECT_THAT(scm({"stop", "svc"}), FailsWith(1072));
  EXPECT_THAT(scm({"list"}).out, HasSubstr("marked_for_delete=yes\n"));
  EXPECT_THAT(scm({"create", "svc", MG_SCM_TEST_SERVICE}), FailsWith(1072));
}

TEST_F(MgScmCli, StoppedServiceGoesAtOnceWhenDeleted) {
  ASSERT_THAT(scm({"create", "gone", MG_SCM_TEST_SERVICE}), Succeeds());
  EXPECT_THAT(scm({"delete", "gone"}), Succeeds());
  EXPECT_THAT(scm({"query", "gone"}), FailsWith(1060));
  EXPECT_THAT(scm({"list"}), Succeeds());
}

TEST_F(MgScmCli, KernelDriverNeedsItsFile) {
  const auto driver = (dir_ / "ostra_wfp.sys").string();
  ASSERT_THAT(scm({"create", "--kernel-driver", "MarrowgateFirewall", driver}), Succeeds());
  EXPECT_THAT(scm({"start", "MarrowgateFirewall"}), FailsWith(2));
  std::ofstream(driver) << "driver";
  EXPECT_THAT(scm({"start", "MarrowgateFirewall"}), Succeeds());
  EXPECT_THAT(scm({"query", "MarrowgateFirewall"}), Succeeds("state=RUNNING exit=-\n"));
  EXPECT_THAT(scm({"stop", "MarrowgateFirewall"}), Succeeds());
  EXPECT_THAT(scm({"list"}), Succeeds("MarrowgateFirewall\tstate=STOPPED exit=- type=0x01 pid=- marked_for_delete=no\n"));
}

TEST_F(MgScmCli, RefusesMalformedCommandLines) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"bogus"}, {"start"}, {"control", "svc", "four"}, {"create", "only-a-name"}, {"serve", "extra"}}) {
    const auto outcome = scm(args);
    EXPECT_EQ(outcome.exit_code, 2) << args[0];
    EXPECT_THAT(outcome.err, StartsWith("usage: mg-scm serve\n"));
  }
}

class MgScmServeSignal : public MgScmCli, public ::testing::WithParamInterface<int> {};

TEST_P(MgScmServeSignal, StopsEveryServiceAndExits) {
  ASSERT_THAT(scm({"create", "a", MG_SCM_TEST_SERVICE}), Succeeds());
  ASSERT_THAT(scm({"create", "b", MG_SCM_TEST_SERVICE, "--exit-in-service", "--exit-code", "4"}), Succeeds());
  ASSERT_THAT(scm({"start", "a"}), Succeeds());
  ASSERT_THAT(scm({"start", "b"}), Succeeds());
  ASSERT_TRUE(wait_for("a", "state=RUNNING"));
  ASSERT_TRUE(wait_for("b", "state=RUNNING"));

  ASSERT_EQ(::kill(serve_pid_, GetParam()), 0);
  EXPECT_EQ(wait_bounded(std::exchange(serve_pid_, 0)), 0);
  EXPECT_THAT(serve_log(), Contains("mg-scm: a exited with code 0"));
  EXPECT_THAT(serve_log(), Contains("mg-scm: b exited with code 4"));
  EXPECT_THAT(serve_log(), Not(Contains(HasSubstr("killing"))));
  EXPECT_FALSE(std::filesystem::exists(socket_)) << "the socket goes with the manager";
  EXPECT_THAT(scm({"list"}), FailsWith(1722));
}

INSTANTIATE_TEST_SUITE_P(SigtermAndCtrlC, MgScmServeSignal, ::testing::Values(SIGTERM, SIGINT));

TEST(MgScmWithoutManager, ServiceStartedByHandFailsLikeOnWindows) {
  const auto outcome = run(MG_SCM_TEST_SERVICE, {}, "");
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.err, "Error: The service process could not connect to the service controller. (os error 1063)\n");
  EXPECT_THAT(run(MG_SCM, {"list"}, ""), FailsWith(1722));
}

}  // namespace
