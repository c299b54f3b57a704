// Running a program for the self-update: what reaches the program of the
// agent's descriptors, how it is found, and how a detached program meets its
// time limit.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/async/clock.hpp"
#include "base/async/eventually.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "manager/src/platform/process_control.hpp"

namespace manager::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Running, not a zombie waiting for its new parent to reap it.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const auto end = text.rfind(')');
  return end != std::string::npos && end + 2 < text.size() && text[end + 2] != 'Z';
}

class RunProgramTest : public ::testing::Test {
 protected:
  RunProgramTest() {
    std::string pattern = (fs::temp_directory_path() / "run-program-test-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  ~RunProgramTest() override { fs::remove_all(dir_); }

  base::Result<ProgramStatus, RunError> run(std::string program, std::vector<std::string> args,
                                            RunOptions options = {}) {
    return runtime_.block_on(run_program(std::move(program), std::move(args), options));
  }

  fs::path dir_;
  base::async::ManualClock clock_;
  base::async::Runtime runtime_{{.worker_threads = 1, .blocking_threads = 1}};
};

// The agent holds sockets and pipes without close-on-exec (Asio makes its
// sockets so, and a tray's connection is one): none reaches the program,
// which sees its standard streams only (and the folder it lists itself).
TEST_F(RunProgramTest, NoDescriptorOfTheAgentReachesTheProgram) {
  const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(socket, 0);
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  const fs::path listing = dir_ / "fds";
  for (const bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "detached" : "attached");
    RunOptions options;
    options.detached = detached;
    auto ran = run("/bin/sh", {"-c", "exec /bin/ls /proc/self/fd > \"$1\"", "sh", listing.string()}, options);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_TRUE(ran->success()) << ran->text();
    EXPECT_EQ(lines_of(listing), (std::vector<std::string>{"0", "1", "2", "3"}));
  }
  ::close(socket);
  ::close(pipe[0]);
  ::close(pipe[1]);
}

// The service's PATH is whatever started the service: a program is named by
// its absolute path, never looked up.
TEST_F(RunProgramTest, AProgramWithoutAnAbsolutePathIsNotStarted) {
  for (const std::string program : {"sh", "bin/sh", "./sh"}) {
    auto ran = run(program, {"-c", "exit 0"});
    ASSERT_FALSE(ran) << program;
    EXPECT_EQ(ran.error().kind, RunError::Kind::Start) << program;
  }
  auto missing = run((dir_ / "missing").string(), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, RunError::Kind::Start);
}

// A detached program that overruns its limit is killed with what it started
// in its process group, and reaped.
TEST_F(RunProgramTest, ADetachedProgramPastItsLimitEndsWithItsProcessGroup) {
  const fs::path pid_file = dir_ / "pid";
  auto task = base::async::spawn(
      runtime_.executor(), "run",
      run_program("/bin/sh", {"-c", "sleep 1000 & echo $! > \"$1.part\"; mv \"$1.part\" \"$1\"; wait", "sh",
                              pid_file.string()},
                  {.detached = true, .time_limit = TimeLimit{.clock = clock_, .limit = 30s}}));
  ASSERT_TRUE(base::async::testing::eventually([&] { return fs::exists(pid_file); }));
  const pid_t sleeper = std::stoi(lines_of(pid_file).at(0));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(29s);
  EXPECT_TRUE(running(sleeper));
  clock_.advance(1s);
  auto ran = runtime_.block_on(task.join());
  ASSERT_TRUE(ran);
  ASSERT_FALSE(*ran);
  EXPECT_EQ(ran->error().kind, RunError::Kind::TimedOut);
  EXPECT_TRUE(base::async::testing::eventually([&] { return !running(sleeper); }));
}

}  // namespace
}  // namespace manager::platform
