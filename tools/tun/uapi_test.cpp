// The configuration socket's text, both ways.
#include "uapi.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "manager/src/platform/linux/test_support.hpp"

namespace tun {
namespace {

using manager::wireguard::PeerConfig;
using manager::wireguard::WireguardKey;

// A key with every byte the same is easy to spell in hex: 0xab gives "ab" 32 times.
WireguardKey key(std::uint8_t fill) {
  WireguardKey k;
  k.fill(fill);
  return k;
}

// Compares the whole text, so it pins the order of lines as well as their content. It also shows
// that unset fields, here listen_port, preshared_key and replace_allowed_ips, leave no line.
TEST(Uapi, SetRequestWritesWhatTheConfigurationHolds) {
  InterfaceConfig config;
  config.private_key = key(0x01);
  config.replace_peers = true;
  PeerConfig peer;
  peer.public_key = key(0xab);
  peer.persistent_keepalive = 21;
  // An IPv6 endpoint, so that the brackets around the host are covered.
  peer.endpoint = manager::wireguard::SocketAddress{boost::asio::ip::make_address("2001:db8::2"), 51820};
  peer.allowed_ips = {boost::asio::ip::make_network_v4("0.0.0.0/0"), boost::asio::ip::make_network_v6("::/0")};
  config.peers.push_back(peer);
  EXPECT_EQ(set_request(config),
            "set=1\n"
            "private_key=0101010101010101010101010101010101010101010101010101010101010101\n"
            "replace_peers=true\n"
            "public_key=abababababababababababababababababababababababababababababababab\n"
            "endpoint=[2001:db8::2]:51820\n"
            "persistent_keepalive_interval=21\n"
            "allowed_ip=0.0.0.0/0\n"
            "allowed_ip=::/0\n"
            "\n");
}

TEST(Uapi, GetAnswerGivesKeysCountersAndHandshake) {
  // protocol_version and errno are keys the parser does not store; they are here to show that it
  // passes over them without failing.
  const std::string answer =
      "private_key=0101010101010101010101010101010101010101010101010101010101010101\n"
      "listen_port=40000\n"
      "public_key=abababababababababababababababababababababababababababababababab\n"
      "preshared_key=0000000000000000000000000000000000000000000000000000000000000000\n"
      "protocol_version=1\n"
      "endpoint=192.0.2.2:51820\n"
      "last_handshake_time_sec=1700000000\n"
      "last_handshake_time_nsec=500\n"
      "tx_bytes=1234\n"
      "rx_bytes=5678\n"
      "persistent_keepalive_interval=21\n"
      "allowed_ip=0.0.0.0/0\n"
      "errno=0\n"
      "\n";
  const auto config = parse_get_answer(answer);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->private_key, key(0x01));
  EXPECT_EQ(config->listen_port, 40000);
  ASSERT_EQ(config->peers.size(), 1u);
  const auto& peer = config->peers[0];
  EXPECT_EQ(peer.public_key, key(0xab));
  EXPECT_FALSE(peer.preshared_key);
  EXPECT_EQ(peer.endpoint->to_string(), "192.0.2.2:51820");
  EXPECT_EQ(peer.tx_bytes, 1234u);
  EXPECT_EQ(peer.rx_bytes, 5678u);
  EXPECT_EQ(peer.persistent_keepalive, 21);
  // The 500 ns add 5 intervals of 100 ns to the converted seconds.
  EXPECT_EQ(peer.last_handshake, (1700000000ULL + 11644473600ULL) * 10'000'000ULL + 5);
  ASSERT_EQ(peer.allowed_ips.size(), 1u);
  EXPECT_EQ(answer_errno(answer), 0);
  EXPECT_EQ(answer_errno("errno=22\n\n"), 22);
  // The text occurs, but not at the start of a line.
  EXPECT_EQ(answer_errno("noerrno=1\n\n"), -1);

  // One case for each way to fail: a key that is not hex, a port above 65535, a line without an
  // equals sign, and an endpoint without a colon inside an otherwise valid peer.
  for (std::string_view bad : {"public_key=zz\n\n", "listen_port=70000\n\n", "garbage\n\n",
                           "public_key=abababababababababababababababababababababababababababababababab\n"
                               "endpoint=nowhere\n\n"}) {
    EXPECT_FALSE(parse_get_answer(bad)) << bad;
  }
}

// A configuration socket that answers every request "errno=0" with the
// number of the connection it came on, on one connection as many as come,
// or one per connection when it plays a peer that restarted in between.
class CountingPeer {
 public:
  // The socket is bound and listening before the constructor returns, so a client may connect at
  // once, even if the thread has not reached its accept yet.
  CountingPeer(std::filesystem::path path, bool one_per_connection) : path_(std::move(path)) {
    listener_ = manager::platform::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the path stays terminated.
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_.get(), 8), 0);
    // Started last, when the listener the thread uses is in place.
    server_ = std::thread([this, one_per_connection] { serve(one_per_connection); });
  }
  // Shutting the listener down wakes the blocked accept with an error, which ends the thread. A
  // connection still open would keep it in read instead, so the tests declare the client after the
  // peer and thus destroy it first.
  ~CountingPeer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    server_.join();
  }
  CountingPeer(const CountingPeer&) = delete;
  CountingPeer& operator=(const CountingPeer&) = delete;

  int connections() const { return connections_.load(); }

 private:
  // Serves one connection at a time; another client waits in the listen backlog until the current
  // connection ends.
  void serve(bool one_per_connection) {
    for (;;) {
      const manager::platform::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) return;
      const int number = ++connections_;
      std::string pending;
      char buffer[256];
      // Read gives 0 once the client closes, and the loop goes back to accepting.
      for (ssize_t got = 0; (got = ::read(connection.get(), buffer, sizeof buffer)) > 0;) {
        pending.append(buffer, static_cast<std::size_t>(got));
        bool answered = false;
        // A read may bring part of a request or several at once, so the text is collected and each
        // blank line found in it is answered.
        for (std::size_t end = 0; (end = pending.find("\n\n")) != std::string::npos; answered = true) {
          pending.erase(0, end + 2);
          const std::string answer = "connection=" + std::to_string(number) + "\nerrno=0\n\n";
          (void)::send(connection.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
        }
        // Leaving the loop closes the connection at the end of this round, after the answer went
        // out. The client notices only at its next exchange.
        if (answered && one_per_connection) break;
      }
    }
  }

  std::filesystem::path path_;
  manager::platform::UniqueFd listener_;
  std::atomic<int> connections_{0};
  std::thread server_;
};

// The answer names its connection, so "connection=1" three times shows that the later exchanges
// reused the first one.
TEST(UapiKeptConnection, ExchangesOneAfterAnotherShareOneConnection) {
  const manager::platform::testing::TempDir dir("mg-uapi");
  const CountingPeer peer(dir.path() / "wg0.sock", /*one_per_connection=*/false);
  KeptConnection kept(dir.path() / "wg0.sock");
  for (int i = 0; i < 3; ++i) {
    const auto answer = kept.exchange("get=1\n\n");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "connection=1\nerrno=0\n\n");
  }
  EXPECT_EQ(peer.connections(), 1);
}

// The peer hangs up after each answer, so the second exchange starts on a dead connection. The
// caller still gets an answer, from connection 2, and sees no error.
TEST(UapiKeptConnection, AConnectionThePeerClosedIsReplacedOnce) {
  const manager::platform::testing::TempDir dir("mg-uapi");
  const CountingPeer peer(dir.path() / "wg0.sock", /*one_per_connection=*/true);
  KeptConnection kept(dir.path() / "wg0.sock");
  EXPECT_EQ(kept.exchange("get=1\n\n").value_or(""), "connection=1\nerrno=0\n\n");
  EXPECT_EQ(kept.exchange("get=1\n\n").value_or(""), "connection=2\nerrno=0\n\n");
  EXPECT_EQ(peer.connections(), 2);
}

// Nothing is bound to the path, so connecting fails with ENOENT. The second round shows that a
// failed turn leaves the queue free: otherwise it would wait forever.
TEST(UapiKeptConnection, NoPeerIsAnErrorEveryTime) {
  const manager::platform::testing::TempDir dir("mg-uapi");
  KeptConnection kept(dir.path() / "wg0.sock");
  for (int i = 0; i < 2; ++i) {
    const auto answer = kept.exchange("get=1\n\n");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), ENOENT);
  }
}

// A configuration socket that answers the first `at_once` requests and
// holds every later one until released, as a wireguard-go that hangs would;
// each connection is served on a thread of its own.
class HangingPeer {
 public:
  HangingPeer(const std::filesystem::path& path, int at_once) : at_once_(at_once) {
    listener_ = manager::platform::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_.get(), 8), 0);
    acceptor_ = std::thread([this] { accept_all(); });
  }
  // The clients must have closed their connections first.
  ~HangingPeer() {
    // The order matters. Threads holding a request must be released or they could not be joined,
    // and the acceptor must have ended before serving_ is walked, because it appends to it.
    release();
    ::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
    for (auto& serving : serving_) serving.join();
  }
  HangingPeer(const HangingPeer&) = delete;
  HangingPeer& operator=(const HangingPeer&) = delete;

  int connections() const { return connections_.load(); }
  int requests() const { return requests_.load(); }
  // Answers what it holds and everything after.
  void release() {
    // The flag changes under the mutex, so a thread between testing it and going to sleep cannot
    // miss the signal.
    const std::lock_guard lock(mutex_);
    released_ = true;
    released_signal_.notify_all();
  }

 private:
  void accept_all() {
    for (;;) {
      manager::platform::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) return;
      ++connections_;
      // The descriptor is moved into the thread's function and from there into serve, which needs
      // the lambda to be mutable.
      serving_.emplace_back([this, fd = std::move(connection)]() mutable { serve(std::move(fd)); });
    }
  }
  void serve(manager::platform::UniqueFd connection) {
    std::string pending;
    char buffer[256];
    for (ssize_t got = 0; (got = ::read(connection.get(), buffer, sizeof buffer)) > 0;) {
      pending.append(buffer, static_cast<std::size_t>(got));
      for (std::size_t end = 0; (end = pending.find("\n\n")) != std::string::npos;) {
        pending.erase(0, end + 2);
        const int number = ++requests_;
        // Requests are numbered from 1 across all connections. With at_once 1 the first is
        // answered and the second held; with 0 the first is held already.
        if (number > at_once_) {
          std::unique_lock lock(mutex_);
          // Once released, the condition holds for good and later requests pass straight through.
          released_signal_.wait(lock, [this] { return released_; });
        }
        const std::string answer = "request=" + std::to_string(number) + "\nerrno=0\n\n";
        (void)::send(connection.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    }
  }

  const int at_once_;
  manager::platform::UniqueFd listener_;
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::condition_variable released_signal_;
  bool released_ = false;
  std::thread acceptor_;
  std::vector<std::thread> serving_;
};

// Polls `done` (in real time, 10 s at most): for what other threads do.
bool eventually(const std::function<bool()>& done) {
  // A monotonic clock, so that a change of the system time cannot shorten or stretch the limit.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

// A wireguard-go that stops answering is waited for once, on the connection
// the request went out on: a fresh connection to the same hung process would
// only wait as long again.
TEST(UapiKeptConnection, APeerThatStopsAnsweringIsWaitedForOnce) {
  const manager::platform::testing::TempDir dir("mg-uapi");
  const HangingPeer peer(dir.path() / "wg0.sock", /*at_once=*/1);
  // One second keeps the test short. The client is declared after the peer, so its connection is
  // closed before the peer's destructor joins the serving threads.
  KeptConnection kept(dir.path() / "wg0.sock", std::chrono::seconds(1));
  EXPECT_EQ(kept.exchange("get=1\n\n").value_or(""), "request=1\nerrno=0\n\n");
  // This is request 2, which the peer reads but holds, so the wait for an answer runs out.
  const auto hung = kept.exchange("get=1\n\n");
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), ETIMEDOUT);
  // A retry would have shown up as a second connection and a third request.
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_EQ(peer.requests(), 2);
}

// While one read hangs, the callers that come meanwhile hold no lock and
// send nothing of their own: they share the one read that follows it.
TEST(UapiKeptConnection, CallersDuringAHungReadShareTheNextOne) {
  const manager::platform::testing::TempDir dir("mg-uapi");
  HangingPeer peer(dir.path() / "wg0.sock", /*at_once=*/0);
  KeptConnection kept(dir.path() / "wg0.sock");
  // Each thread writes only its own element, and the elements are read after the joins, so no lock
  // is needed.
  std::vector<std::string> answers(3);
  const auto ask = [&](std::size_t i) { answers[i] = kept.exchange("get=1\n\n").value_or("failed"); };
  std::thread first(ask, 0);
  // The first request must have reached the peer before the others start; otherwise they could
  // join that same read and all three would share request 1.
  EXPECT_TRUE(eventually([&] { return peer.requests() == 1; }));
  std::thread second(ask, 1);
  std::thread third(ask, 2);
  // The first caller has left the wait to send, so a count of 2 means that the second and third
  // are both queued. Releasing earlier could let one of them come too late to share.
  EXPECT_TRUE(eventually([&] { return kept.waiting() == 2; }));
  peer.release();
  first.join();
  second.join();
  third.join();
  EXPECT_EQ(answers[0], "request=1\nerrno=0\n\n");
  // The same number in both answers shows that one request served the two callers.
  EXPECT_EQ(answers[1], "request=2\nerrno=0\n\n");
  EXPECT_EQ(answers[2], "request=2\nerrno=0\n\n");
  EXPECT_EQ(peer.requests(), 2);
  // The held answer arrived complete and in time, so the second read went out on the same
  // connection.
  EXPECT_EQ(peer.connections(), 1);
}

}  // namespace
}  // namespace tun
