// Name resolution in a private network whose resolver is a socket of the
// test: a request given up while its name is still being resolved must free
// the runtime at once, whatever the resolver does; and the look-up is the
// agent's own, on sockets that carry its mark.

#include <arpa/inet.h>
#include <sched.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/async/timer.hpp"
#include "base/http/client.hpp"
#include "base/http/testing/keep_alive_server.hpp"
#include "base/net/socket_mark.hpp"
#include "base/net/testing/fake_dns.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"

namespace base::http {
namespace {

using namespace std::chrono_literals;
using tests::support::sh;

// Runs `body` on a thread of its own in a new network and mount namespace
// with only loopback; the thread ends there. (A resolver thread that the
// request leaves behind shares the thread's file-system view, so the thread
// could not move back to the machine's namespaces.) Empty: why it could not.
std::string in_own_network(const std::function<void()>& body) {
  if (::geteuid() != 0) return "not running as root";
  std::string why;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
      why = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why = std::string("make mounts private: ") + std::strerror(errno);
      return;
    }
    sh({"ip", "link", "set", "lo", "up"});
    body();
  }).join();
  return why;
}

constexpr const char* kResolverAddress = "192.0.2.53";

// A DNS server that keeps every query unanswered until released, then
// answers each one (held or later) with "no such name".
class HeldResolver {
 public:
  HeldResolver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    ::inet_pton(AF_INET, kResolverAddress, &address.sin_addr);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (bound_) thread_ = std::thread([this] { serve(); });
  }
  ~HeldResolver() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  HeldResolver(const HeldResolver&) = delete;
  HeldResolver& operator=(const HeldResolver&) = delete;

  bool bound() const { return bound_; }

  bool wait_for_query() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [this] { return queries_ > 0; });
  }
  // Answers the queries from now on; true when it had not been released yet.
  bool release() {
    std::lock_guard lock(mutex_);
    return !std::exchange(released_, true);
  }
  // Waits until every query so far has its answer, so that no resolution
  // is left waiting for its own timeout.
  bool wait_answered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [this] { return answered_ == queries_; });
  }
  bool released() const {
    std::lock_guard lock(mutex_);
    return released_;
  }

 private:
  struct Query {
    sockaddr_in from;
    std::vector<std::uint8_t> bytes;
  };

  void serve() {
    std::vector<Query> held;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        if (released_) {
          for (Query& query : held) answer(query);
          answered_ += static_cast<int>(held.size());
          held.clear();
          changed_.notify_all();
        }
      }
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0) continue;
      Query query{};
      query.bytes.resize(512);
      socklen_t length = sizeof query.from;
      const ssize_t got = ::recvfrom(fd_, query.bytes.data(), query.bytes.size(), 0,
                                     reinterpret_cast<sockaddr*>(&query.from), &length);
      if (got < 12) continue;
      query.bytes.resize(static_cast<std::size_t>(got));
      held.push_back(std::move(query));
      std::lock_guard lock(mutex_);
      ++queries_;
      changed_.notify_all();
    }
  }

  // The query itself turned into its answer: response, recursion available,
  // "no such name".
  void answer(Query& query) const {
    query.bytes[2] |= 0x80;
    query.bytes[3] = static_cast<std::uint8_t>(0x80 | 3);
    ::sendto(fd_, query.bytes.data(), query.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&query.from),
             sizeof query.from);
  }

  int fd_ = -1;
  bool bound_ = false;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int queries_ = 0;
  int answered_ = 0;
  bool released_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// Releases the resolver once the test is done with the request, or after a
// while when the runtime never gets there (the fault: the runtime's thread
// waits for the resolution), so that a failing test ends.
class Releaser {
 public:
  explicit Releaser(HeldResolver& resolver)
      : thread_([this, &resolver] {
          std::unique_lock lock(mutex_);
          changed_.wait_for(lock, 20s, [this] { return done_; });
          lock.unlock();
          resolver.release();
        }) {}
  ~Releaser() {
    finish();
    thread_.join();
  }
  void finish() {
    std::lock_guard lock(mutex_);
    done_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread thread_;
};

enum class GivenUp { TaskAborted, CallersTimeout, ClientsConnectTimeout };

struct ResolveCase {
  const char* name;
  GivenUp how;
};

class UnansweredResolution : public ::testing::TestWithParam<ResolveCase> {};

// The system's resolver file names the test's name servers, each tried once
// for `timeout_s` seconds. Only the thread's own namespaces see it.
void name_the_tests_name_server(int timeout_s, const std::vector<std::string>& servers = {kResolverAddress}) {
  std::string text;
  for (const auto& server : servers) {
    sh({"ip", "address", "add", server + "/32", "dev", "lo"});
    text += "nameserver " + server + "\n";
  }
  const std::filesystem::path resolv_conf =
      std::filesystem::temp_directory_path() / ("resolve-test-" + std::to_string(::getpid()) + ".conf");
  std::ofstream(resolv_conf) << text << "options timeout:" << timeout_s << " attempts:1\n";
  ASSERT_EQ(::mount(resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  std::filesystem::remove(resolv_conf);
}

void give_up_while_resolving(GivenUp how) {
  ASSERT_NO_FATAL_FAILURE(name_the_tests_name_server(30));
  HeldResolver resolver;
  ASSERT_TRUE(resolver.bound());
  {
    Releaser releaser(resolver);
    // One worker, as the agent runs: while it waits, nothing else runs.
    async::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
    ClientOptions options;
    if (how == GivenUp::ClientsConnectTimeout) options.connect_timeout = 100ms;
    auto client = HttpClient::create(runtime.executor(), std::move(options));
    ASSERT_TRUE(client);
    async::ManualClock clock;
    const Request request = Request::get("http://service.example.test/");
    auto task = how == GivenUp::CallersTimeout
                    ? async::spawn(runtime.executor(), "request",
                                   // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the task is joined before the clock goes
                                   [](HttpClient c, Request r, async::ManualClock& k) -> async::Awaitable<bool> {
                                     auto answer = co_await async::timeout(k, 5s, c.send(std::move(r)));
                                     co_return !answer.has_value();
                                   }(*client, request, clock))
                    : async::spawn(runtime.executor(), "request",
                                   [](HttpClient c, Request r) -> async::Awaitable<bool> {
                                     auto answer = co_await c.send(std::move(r));
                                     co_return !answer.has_value() &&
                                         answer.error().kind() == HttpError::Kind::Timeout;
                                   }(*client, request));
    ASSERT_TRUE(resolver.wait_for_query());
    if (how == GivenUp::TaskAborted) task.abort();
    if (how == GivenUp::CallersTimeout) {
      ASSERT_TRUE(clock.wait_for_sleepers(1));
      clock.advance(5s);
    }
    auto joined = runtime.block_on(task.join());
    const bool resolver_still_silent = !resolver.released();
    releaser.finish();
    if (how == GivenUp::TaskAborted) {
      ASSERT_FALSE(joined);
    } else {
      ASSERT_TRUE(joined);
      EXPECT_TRUE(*joined) << "the request should have ended without an answer";
    }
    EXPECT_TRUE(resolver_still_silent) << "the request ended only once the resolver answered";
  }
  EXPECT_TRUE(resolver.wait_answered());
}

TEST_P(UnansweredResolution, AGivenUpRequestFreesTheRuntimeBeforeTheResolverAnswers) {
  const GivenUp how = GetParam().how;
  const std::string why = in_own_network([how] { give_up_while_resolving(how); });
  if (!why.empty()) GTEST_SKIP() << "needs a private network namespace: " << why;
}

INSTANTIATE_TEST_SUITE_P(Cases, UnansweredResolution,
                         ::testing::Values(ResolveCase{"TaskAborted", GivenUp::TaskAborted},
                                           ResolveCase{"CallersTimeout", GivenUp::CallersTimeout},
                                           ResolveCase{"ClientsConnectTimeout", GivenUp::ClientsConnectTimeout}),
                         [](const auto& info) { return std::string(info.param.name); });

// The name servers take only datagrams that carry the agent's mark, as a
// tunnel's holds leave them to the agent alone: a request by name still
// finds its server, with its look-up on the agent's own sockets.
void request_by_name_past_a_resolver_for_marked_sockets() {
  constexpr std::uint32_t kMark = 0x4d470077;
  ASSERT_NO_FATAL_FAILURE(name_the_tests_name_server(1));
  tests::support::refuse_unmarked_name_lookups(kMark);
  net::testing::FakeDns dns(boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(kResolverAddress), 53));
  dns.answer("service.example.test", {boost::asio::ip::make_address_v4("127.0.0.1")});
  testing::KeepAliveServer server;
  net::set_own_socket_mark(kMark);
  const struct Unmark {
    ~Unmark() { net::set_own_socket_mark(0); }
  } unmark;
  {
    async::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
    auto client = HttpClient::create(runtime.executor());
    ASSERT_TRUE(client);
    auto answer = runtime.block_on(
        client->send(Request::get("http://service.example.test:" + std::to_string(server.port()) + "/check")));
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, 204);
    EXPECT_GE(dns.queries("service.example.test"), 1u);
  }
}

TEST(MarkedResolution, ARequestByNameIsLookedUpOnTheAgentsOwnSockets) {
  const std::string why = in_own_network([] { request_by_name_past_a_resolver_for_marked_sockets(); });
  if (!why.empty()) GTEST_SKIP() << "needs a private network namespace: " << why;
}

// A name server that stops answering while the client keeps a connection
// to the name's server: the exchanges on it go on, with what was found
// before; once the client drops its connections (the paths changed), the
// name is looked up again.
void requests_on_a_kept_connection_when_the_name_server_stops_answering() {
  ASSERT_NO_FATAL_FAILURE(name_the_tests_name_server(1));
  net::testing::FakeDns dns(boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(kResolverAddress), 53));
  dns.answer("service.example.test", {boost::asio::ip::make_address_v4("127.0.0.1")});
  testing::KeepAliveServer server;
  async::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  auto client = HttpClient::create(runtime.executor());
  ASSERT_TRUE(client);
  const std::string url = "http://service.example.test:" + std::to_string(server.port()) + "/check";
  const auto check = [&] {
    auto answer = runtime.block_on(client->send(Request::get(url)));
    return answer ? std::to_string(answer->status) : answer.error().message();
  };
  ASSERT_EQ(check(), "204");
  const std::size_t asked = dns.queries("service.example.test");
  dns.silent("service.example.test");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(check(), "204") << "exchange " << i + 2 << " on the kept connection";
  EXPECT_EQ(dns.queries("service.example.test"), asked);
  dns.answer("service.example.test", {boost::asio::ip::make_address_v4("127.0.0.1")});
  client->drop_connections();
  EXPECT_EQ(check(), "204");
  EXPECT_GT(dns.queries("service.example.test"), asked) << "looked up again after the paths changed";
}

TEST(KeptNames, ExchangesOnAKeptConnectionGoOnWhenTheNameServerStopsAnswering) {
  const std::string why = in_own_network([] { requests_on_a_kept_connection_when_the_name_server_stops_answering(); });
  if (!why.empty()) GTEST_SKIP() << "needs a private network namespace: " << why;
}

// A look-up under way while the client drops its connections (the paths
// changed) answers its exchange, but what it found, asked on the old paths,
// is not kept: the next exchange looks the name up again.
void a_name_found_across_a_drop_is_not_kept() {
  constexpr const char* kSecondAddress = "192.0.2.54";
  // The first server is silent: a look-up takes the first's time-out, then
  // the second answers.
  ASSERT_NO_FATAL_FAILURE(name_the_tests_name_server(1, {kResolverAddress, kSecondAddress}));
  net::testing::FakeDns first(boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(kResolverAddress), 53));
  net::testing::FakeDns second(boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(kSecondAddress), 53));
  first.silent("service.example.test");
  second.answer("service.example.test", {boost::asio::ip::make_address_v4("127.0.0.1")});
  testing::KeepAliveServer server;
  async::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  auto client = HttpClient::create(runtime.executor());
  ASSERT_TRUE(client);
  const std::string url = "http://service.example.test:" + std::to_string(server.port()) + "/check";
  const auto status_of = [](const Result<Response, HttpError>& answer) {
    return answer ? std::to_string(answer->status) : answer.error().message();
  };

  auto across = async::spawn(runtime.executor(), "exchange", client->send(Request::get(url)));
  ASSERT_TRUE(first.wait_for_queries("service.example.test", 1));
  client->drop_connections();
  auto answer = runtime.block_on(across.join());
  ASSERT_TRUE(answer);
  EXPECT_EQ(status_of(*answer), "204");
  const std::size_t asked = second.queries("service.example.test");
  EXPECT_EQ(status_of(runtime.block_on(client->send(Request::get(url)))), "204");
  EXPECT_GT(second.queries("service.example.test"), asked) << "what was found across the drop was kept";
}

TEST(KeptNames, ANameFoundWhileTheConnectionsAreDroppedIsNotKept) {
  const std::string why = in_own_network([] { a_name_found_across_a_drop_is_not_kept(); });
  if (!why.empty()) GTEST_SKIP() << "needs a private network namespace: " << why;
}

}  // namespace
}  // namespace base::http
