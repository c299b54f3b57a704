#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <latch>
#include <semaphore>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/async/timer.hpp"
#include "manager/src/platform/linux/test_support.hpp"
#include "manager/src/platform/unique_fd.hpp"
#include "manager/src/platform/pipe_socket.hpp"

namespace manager::platform {
namespace {

using base::async::Awaitable;

constexpr std::string_view kPipeName = "\\\\.\\pipe\\com.example.test";

// Reads until `n` bytes or the end of the stream, giving up after 10 s.
std::string read_n(int fd, std::size_t n) {
  std::string out;
  while (out.size() < n) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 10'000) != 1) break;
    char buffer[256];
    const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, n - out.size()));
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode;
}

class UnixPipeSocketTest : public ::testing::Test {
 protected:
  std::filesystem::path dir() const { return temp_.path() / "pipes"; }
  std::filesystem::path socket_path() const { return dir() / "com.example.test"; }

  std::unique_ptr<PipeListener> open(PipeEndpoint& endpoint) {
    auto listener = endpoint.open(runtime_.executor());
    EXPECT_TRUE(listener) << listener.error().message();
    return listener ? std::move(*listener) : nullptr;
  }

  AcceptedPipe accept(PipeListener& listener) {
    auto accepted = runtime_.block_on(listener.accept(runtime_.executor()));
    EXPECT_TRUE(accepted) << accepted.error().message();
    return accepted ? std::move(*accepted) : AcceptedPipe{};
  }

  // A listening pipe with one tray connected to it.
  struct Connected {
    std::shared_ptr<PipeEndpoint> endpoint;
    std::unique_ptr<PipeListener> listener;
    UniqueFd tray;
    AcceptedPipe pipe;
  };
  Connected connected() {
    Connected c;
    c.endpoint = make_pipe_endpoint(kPipeName, dir());
    c.listener = open(*c.endpoint);
    if (!c.listener) return c;
    c.tray = testing::connect_unix_socket(socket_path());
    c.pipe = accept(*c.listener);
    return c;
  }

  base::async::Runtime runtime_{{.worker_threads = 2}};
  testing::TempDir temp_{"mg-pipe"};
};

TEST_F(UnixPipeSocketTest, OpenMakesAFolderAndASocketEveryoneMayUse) {
  auto endpoint = make_pipe_endpoint(kPipeName, dir());
  auto listener = open(*endpoint);
  ASSERT_TRUE(listener);
  EXPECT_EQ(mode_of(dir()) & 07777, 0755u);
  EXPECT_TRUE(S_ISDIR(mode_of(dir())));
  EXPECT_TRUE(S_ISSOCK(mode_of(socket_path())));
  EXPECT_EQ(mode_of(socket_path()) & 07777, 0666u);

  UniqueFd tray = testing::connect_unix_socket(socket_path());
  ASSERT_TRUE(tray);
  AcceptedPipe pipe = accept(*listener);
  ASSERT_TRUE(pipe.read && pipe.write);
  ASSERT_TRUE(pipe.peer);
  EXPECT_EQ(pipe.peer->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(pipe.peer->uid, ::geteuid());

  listener.reset();
  endpoint->remove();
  EXPECT_FALSE(std::filesystem::exists(socket_path()));
}

// The socket takes its name only once it listens, through a staging name that
// a start which failed half-way may have left behind.
TEST_F(UnixPipeSocketTest, TheNameIsTakenOnlyByAListeningSocketAndNothingElseStays) {
  std::filesystem::create_directory(dir());
  ::chmod(dir().c_str(), 0755);
  const std::filesystem::path staging(socket_path().native() + ".new");
  std::ofstream(staging) << "left by a start that failed";
  auto endpoint = make_pipe_endpoint(kPipeName, dir());
  auto listener = open(*endpoint);
  ASSERT_TRUE(listener);
  std::vector<std::filesystem::path> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir())) names.push_back(entry.path());
  EXPECT_EQ(names, std::vector<std::filesystem::path>{socket_path()});
  EXPECT_EQ(mode_of(socket_path()) & 07777, 0666u);
  EXPECT_TRUE(testing::connect_unix_socket(socket_path()));
}

TEST_F(UnixPipeSocketTest, HalvesReadAndWriteAndCloseTogether) {
  auto [endpoint, listener, tray, pipe] = connected();
  ASSERT_TRUE(pipe.read && pipe.write);

  ASSERT_EQ(::write(tray.get(), "ping", 4), 4);
  std::uint8_t buffer[16];
  auto got = runtime_.block_on(pipe.read->read_some(buffer));
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), *got), "ping");

  const std::string pong = "pong";
  auto wrote = runtime_.block_on(
      pipe.write->write_some({reinterpret_cast<const std::uint8_t*>(pong.data()), pong.size()}));
  ASSERT_TRUE(wrote);
  EXPECT_EQ(read_n(tray.get(), *wrote), pong.substr(0, *wrote));

  // One half gone: the connection stays.
  pipe.read.reset();
  wrote = runtime_.block_on(pipe.write->write_some({reinterpret_cast<const std::uint8_t*>(pong.data()), 4}));
  EXPECT_TRUE(wrote);
  EXPECT_EQ(read_n(tray.get(), 4), "pong");
  // Both gone: the tray sees the end.
  pipe.write.reset();
  EXPECT_EQ(read_n(tray.get(), 1), "");
}

TEST_F(UnixPipeSocketTest, ShutdownEndsBothDirections) {
  auto [endpoint, listener, tray, pipe] = connected();
  ASSERT_TRUE(pipe.read && pipe.write);

  pipe.read->shutdown();
  EXPECT_EQ(read_n(tray.get(), 1), "");
  const std::uint8_t byte = 1;
  auto wrote = runtime_.block_on(pipe.write->write_some({&byte, 1}));
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().code, EPIPE);
  EXPECT_EQ(wrote.error().message(), "Broken pipe (os error 32)");
  std::uint8_t buffer[4];
  EXPECT_EQ(runtime_.block_on(pipe.read->read_some(buffer)), std::size_t{0});
}

TEST_F(UnixPipeSocketTest, AbortingAPendingReadEndsTheTask) {
  auto [endpoint, listener, tray, pipe] = connected();
  ASSERT_TRUE(pipe.read && pipe.write);

  auto reader = [](std::unique_ptr<PipeReadHalf> half) -> Awaitable<void> {
    std::uint8_t buffer[4];
    (void)co_await half->read_some(buffer);
  };
  auto task = base::async::spawn(runtime_.executor(), "reader", reader(std::move(pipe.read)));
  task.abort();
  auto joined = runtime_.block_on(task.join());
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind, base::async::TaskError::Kind::Aborted);
}

// Answers what the tray sends, `n` bytes, with the same bytes.
Awaitable<void> echo(AcceptedPipe pipe, std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  std::size_t got = 0;
  while (got < n) {
    auto read = co_await pipe.read->read_some(std::span(bytes).subspan(got));
    if (!read || *read == 0) co_return;
    got += *read;
  }
  (void)co_await pipe.write->write_some(bytes);
}

// Keeps its thread until released.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the test releases it before it ends
Awaitable<void> occupy(std::latch& busy, std::binary_semaphore& release) {
  busy.count_down();
  release.acquire();
  co_return;
}

TEST_F(UnixPipeSocketTest, APipeAcceptedOntoAServingLoopIsServedWhileTheListenersLoopIsBusy) {
  // Had the pipe stayed with the listener's loop, its readiness would wait
  // for that loop's thread, which the test keeps busy.
  base::async::Runtime runtime{{.worker_threads = 1, .blocking_threads = 1, .serving_loops = 1}};
  auto endpoint = make_pipe_endpoint(kPipeName, dir());
  auto listener = endpoint->open(runtime.executor());
  ASSERT_TRUE(listener) << listener.error().message();
  UniqueFd tray = testing::connect_unix_socket(socket_path());
  ASSERT_TRUE(tray);
  const base::async::Executor serving = base::async::serving_executor(runtime.executor());
  auto accepted = runtime.block_on((*listener)->accept(serving));
  ASSERT_TRUE(accepted) << accepted.error().message();
  auto answering = base::async::spawn(serving, "echo", echo(std::move(*accepted), 4));

  std::latch busy(1);
  std::binary_semaphore release(0);
  base::async::spawn(runtime.executor(), "occupy", occupy(busy, release));
  busy.wait();
  EXPECT_EQ(::write(tray.get(), "ping", 4), 4);
  EXPECT_EQ(read_n(tray.get(), 4), "ping");
  release.release();
  EXPECT_TRUE(runtime.block_on(answering.join()));
}

// Writes as many as `count` bytes in pieces of `piece`, forever with no count;
// fails on the first failed write.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited by its test, which owns the half
Awaitable<base::Result<void, PipeIoError>> write_pieces(PipeWriteHalf& half, std::size_t piece,
                                                         std::optional<std::size_t> count) {
  std::vector<std::uint8_t> bytes(piece);
  std::size_t written = 0;
  while (!count || written < *count) {
    const std::size_t n = count ? std::min(piece, *count - written) : piece;
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>((written + i) % 251);
    std::span<const std::uint8_t> rest(bytes.data(), n);
    while (!rest.empty()) {
      auto wrote = co_await half.write_some(rest);
      if (!wrote) co_return std::unexpected(wrote.error());
      rest = rest.subspan(*wrote);
    }
    written += n;
  }
  co_return base::Result<void, PipeIoError>{};
}

TEST_F(UnixPipeSocketTest, WritesBeyondWhatTheSocketHoldsWaitForTheTray) {
  auto [endpoint, listener, tray, pipe] = connected();
  ASSERT_TRUE(pipe.read && pipe.write);
  // Many times what the socket buffers, in pieces large and small: most
  // find the socket full and must wait for the tray to read.
  for (const std::size_t piece : {std::size_t{1} << 20, std::size_t{7}}) {
    const std::size_t total = piece == 7 ? 64 * 1024 : 8 * 1024 * 1024;
    auto writer = base::async::spawn(runtime_.executor(), "writer", write_pieces(*pipe.write, piece, total));
    const std::string got = read_n(tray.get(), total);
    ASSERT_EQ(got.size(), total) << "piece " << piece;
    for (std::size_t i = 0; i < total; ++i) {
      ASSERT_EQ(static_cast<std::uint8_t>(got[i]), i % 251) << "piece " << piece << " byte " << i;
    }
    auto joined = runtime_.block_on(writer.join());
    ASSERT_TRUE(joined);
    EXPECT_TRUE(*joined);
  }
}

TEST_F(UnixPipeSocketTest, AbortingAWriterThatWaitsForRoomEndsTheTask) {
  auto [endpoint, listener, tray, pipe] = connected();
  ASSERT_TRUE(pipe.read && pipe.write);
  auto writer = [](std::unique_ptr<PipeWriteHalf> half) -> Awaitable<void> {
    (void)co_await write_pieces(*half, 64, std::nullopt);
  };
  auto task = base::async::spawn(runtime_.executor(), "writer", writer(std::move(pipe.write)));
  // The writer has begun; with nobody reading, it soon waits for room.
  pollfd p{.fd = tray.get(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&p, 1, 10'000), 1);
  task.abort();
  static base::async::SystemClock real;
  auto joined = runtime_.block_on(base::async::timeout(real, std::chrono::seconds(10), task.join()));
  ASSERT_TRUE(joined) << "the writer went on after the abort";
  ASSERT_FALSE(*joined);
  EXPECT_EQ(joined->error().kind, base::async::TaskError::Kind::Aborted);
}

// Whether `fd` has something to read now.
bool readable(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) == 1;
}

// The closer runs on another thread while the halves' tasks wait on their
// loop, which is held: the descriptors are released there and then and the
// tray sees the end, before the loop runs again. Resumed, the tasks end as
// aborted, never touching the sockets that took the released numbers.
TEST_F(UnixPipeSocketTest, TheCloserReleasesBothDescriptorsAtOnceWhileTheHalvesWait) {
  base::async::Runtime runtime{{.worker_threads = 1, .blocking_threads = 1}};
  auto endpoint = make_pipe_endpoint(kPipeName, dir());
  auto listener = endpoint->open(runtime.executor());
  ASSERT_TRUE(listener) << listener.error().message();
  UniqueFd tray = testing::connect_unix_socket(socket_path());
  ASSERT_TRUE(tray);
  auto accepted = runtime.block_on((*listener)->accept(runtime.executor()));
  ASSERT_TRUE(accepted) << accepted.error().message();
  AcceptedPipe pipe = std::move(*accepted);
  ASSERT_TRUE(pipe.closer);

  auto read_once = [](std::unique_ptr<PipeReadHalf> half) -> Awaitable<void> {
    std::uint8_t buffer[4];
    (void)co_await half->read_some(buffer);
  };
  auto write_forever = [](std::unique_ptr<PipeWriteHalf> half) -> Awaitable<void> {
    (void)co_await write_pieces(*half, 64, std::nullopt);
  };
  auto reader = base::async::spawn(runtime.executor(), "reader", read_once(std::move(pipe.read)));
  auto writer = base::async::spawn(runtime.executor(), "writer", write_forever(std::move(pipe.write)));
  // The writer has begun; with nobody reading, it soon waits for room.
  pollfd written{.fd = tray.get(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&written, 1, 10'000), 1);
  std::latch busy(1);
  std::binary_semaphore release(0);
  base::async::spawn(runtime.executor(), "occupy", occupy(busy, release));
  busy.wait();

  const std::size_t open = testing::open_descriptors();
  pipe.closer->close();
  pipe.closer->close();
  EXPECT_EQ(testing::open_descriptors(), open - 2);
  std::array<char, 4096> drained{};
  while (::read(tray.get(), drained.data(), drained.size()) > 0) {
  }
  // Read to the end: the agent's side is closed.
  EXPECT_EQ(::read(tray.get(), drained.data(), 1), 0);

  // Sockets that take the released numbers, one with a byte waiting.
  int others[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, others), 0);
  const UniqueFd first(others[0]);
  const UniqueFd second(others[1]);
  ASSERT_EQ(::write(second.get(), "x", 1), 1);
  // As the connection's owner does: the tasks are aborted with the close.
  reader.abort();
  writer.abort();
  release.release();
  auto read = runtime.block_on(reader.join());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, base::async::TaskError::Kind::Aborted);
  auto wrote = runtime.block_on(writer.join());
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().kind, base::async::TaskError::Kind::Aborted);
  // Neither closed nor read from nor written to.
  EXPECT_EQ(testing::open_descriptors(), open);
  EXPECT_TRUE(readable(first.get()));
  EXPECT_FALSE(readable(second.get()));
}

// Halves used after their pipe was closed, as a task that was not aborted
// would: each call ends as an abort does, and nothing else happens.
TEST_F(UnixPipeSocketTest, HalvesOfAClosedPipeUnwindAsAborted) {
  auto [endpoint, listener, tray, pipe] = connected();
  ASSERT_TRUE(pipe.read && pipe.write && pipe.closer);
  pipe.closer->close();
  const auto aborted = [](const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  };
  std::uint8_t buffer[4] = {1, 2, 3, 4};
  try {
    (void)runtime_.block_on(pipe.read->read_some(buffer));
    ADD_FAILURE() << "the read did not unwind";
  } catch (const boost::system::system_error& e) {
    EXPECT_TRUE(aborted(e)) << e.what();
  }
  try {
    (void)runtime_.block_on(pipe.write->write_some(buffer));
    ADD_FAILURE() << "the write did not unwind";
  } catch (const boost::system::system_error& e) {
    EXPECT_TRUE(aborted(e)) << e.what();
  }
  pipe.read->shutdown();
  EXPECT_EQ(read_n(tray.get(), 1), "");
  // Once the halves are gone, the closer holds nothing.
  pipe.read.reset();
  pipe.write.reset();
  pipe.closer->close();
}

TEST_F(UnixPipeSocketTest, FirstInstanceOwnsTheName) {
  auto first = make_pipe_endpoint(kPipeName, dir());
  auto listener = open(*first);
  ASSERT_TRUE(listener);

  auto second = make_pipe_endpoint(kPipeName, dir());
  auto refused = second->open(runtime_.executor());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EADDRINUSE);
  // The refused one leaves the first's socket alone, also when asked to.
  second->remove();
  EXPECT_TRUE(testing::connect_unix_socket(socket_path()));

  // A socket left behind by a process that ended is replaced.
  listener.reset();
  ASSERT_TRUE(S_ISSOCK(mode_of(socket_path())));
  auto third = make_pipe_endpoint(kPipeName, dir());
  auto replaced = open(*third);
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(testing::connect_unix_socket(socket_path()));
  // The first one's clean-up leaves the new socket alone.
  first->remove();
  EXPECT_TRUE(S_ISSOCK(mode_of(socket_path())));
}

TEST_F(UnixPipeSocketTest, RefusesAnythingButASocketAtItsName) {
  std::filesystem::create_directory(dir());
  ::chmod(dir().c_str(), 0755);
  std::ofstream(socket_path()) << "not a socket";
  auto endpoint = make_pipe_endpoint(kPipeName, dir());
  auto refused = endpoint->open(runtime_.executor());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EEXIST);
  EXPECT_TRUE(std::filesystem::is_regular_file(socket_path()));
}

TEST_F(UnixPipeSocketTest, RefusesAFolderOthersMayChange) {
  const auto target = temp_.path() / "elsewhere";
  std::filesystem::create_directory(target);
  const struct {
    const char* name;
    std::function<void()> prepare;
  } cases[] = {
      {"writable by others", [&] { std::filesystem::create_directory(dir()); ::chmod(dir().c_str(), 0777); }},
      {"writable by the group", [&] { std::filesystem::create_directory(dir()); ::chmod(dir().c_str(), 0775); }},
      {"a link", [&] { std::filesystem::create_directory_symlink(target, dir()); }},
      {"a file", [&] { std::ofstream(dir()) << "x"; }},
      {"another user's", [&] {
         std::filesystem::create_directory(dir());
         ::chmod(dir().c_str(), 0755);
         ASSERT_EQ(::chown(dir().c_str(), ::geteuid() + 1, ::getegid()), 0) << std::strerror(errno);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir());
    if (std::string_view(c.name) == "another user's" && ::geteuid() != 0) {
      GTEST_LOG_(INFO) << "skipped \"another user's\": needs root to give the folder away";
      continue;
    }
    c.prepare();
    auto refused = make_pipe_endpoint(kPipeName, dir())->open(runtime_.executor());
    EXPECT_FALSE(refused);
    EXPECT_FALSE(std::filesystem::exists(socket_path()));
  }

  // Whoever may change a folder on the way may swap the pipe folder for one
  // of their own, and listen where trays send their passwords.
  const auto open = temp_.path() / "open";
  std::filesystem::create_directory(open);
  ::chmod(open.c_str(), 0777);
  auto refused = make_pipe_endpoint(kPipeName, open / "pipes")->open(runtime_.executor());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "The pipe folder '" + (open / "pipes").string() + "' cannot be trusted: '" +
                                      open.string() + "' on the way to it is writable by group or others");
  EXPECT_FALSE(std::filesystem::exists(open / "pipes"));
}

TEST_F(UnixPipeSocketTest, PipeNameAndFolder) {
  const char* saved = std::getenv("MARROWGATE_PIPE_DIR");
  const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::unsetenv("MARROWGATE_PIPE_DIR");
  EXPECT_EQ(pipe_directory(), "/run/marrowgate");
  ::setenv("MARROWGATE_PIPE_DIR", "/tmp/x", 1);
  EXPECT_EQ(pipe_directory(), "/tmp/x");
  if (restore) {
    ::setenv("MARROWGATE_PIPE_DIR", restore->c_str(), 1);
  } else {
    ::unsetenv("MARROWGATE_PIPE_DIR");
  }

  auto listener = make_pipe_endpoint("plain-name", dir())->open(runtime_.executor());
  ASSERT_TRUE(listener);
  EXPECT_TRUE(S_ISSOCK(mode_of(dir() / "plain-name")));
}

}  // namespace
}  // namespace manager::platform
