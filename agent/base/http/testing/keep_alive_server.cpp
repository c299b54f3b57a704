/*
 * Runs a small blocking server: one thread accepts, and each accepted connection gets a thread
 * that reads requests and answers them in turn. The counters and the `holding` and `stopping`
 * flags are shared under one mutex, and one condition variable announces their changes both to
 * held connections and to waiting tests. Shutdown sets `stopping`, wakes the blocked calls, then
 * joins the accepting thread before the connection threads.
 */
#include "base/http/testing/keep_alive_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

namespace base::http::testing {

using Tcp = boost::asio::ip::tcp;

struct KeepAliveServer::Impl {
  // Declared before the acceptor and the sockets, which are built on it and must be destroyed
  // first.
  boost::asio::io_context io;
  Tcp::acceptor acceptor{io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0}};
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool holding = false;
  bool stopping = false;
  std::size_t connections = 0;
  std::size_t closed = 0;
  std::size_t requests = 0;
  // Kept until the server goes, so that their descriptors stay ours.
  std::vector<std::shared_ptr<Tcp::socket>> sockets;
  std::vector<std::thread> threads;
  std::thread accepting;

  void accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      auto socket = std::make_shared<Tcp::socket>(io);
      (void)acceptor.accept(*socket, ec);
      const std::lock_guard lock(mutex);
      // Checked under the lock that the destructor holds while it shuts the sockets down: a
      // connection is either registered in time to be shut down there, or dropped here. It comes
      // before the `ec` test because the wake-up itself may appear as an accept error, which would
      // otherwise loop.
      if (stopping) return;
      if (ec) continue;
      ++connections;
      sockets.push_back(socket);
      threads.emplace_back([this, socket] { serve(*socket); });
    }
  }

  // Requests one after another on the connection until the client closes
  // it; the body a request declares is read and left aside.
  void serve(Tcp::socket& socket) {
    std::string buffer;
    for (;;) {
      boost::system::error_code ec;
      // `head` counts the bytes through the blank line, but the read may bring in more: part of
      // the body, or the next request.
      const std::size_t head = boost::asio::read_until(socket, boost::asio::dynamic_buffer(buffer), "\r\n\r\n", ec);
      if (ec) break;
      std::string fields = buffer.substr(0, head);
      std::transform(fields.begin(), fields.end(), fields.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      std::size_t body = 0;
      if (const auto at = fields.find("\r\ncontent-length:"); at != std::string::npos) {
        // 17 is the length of the search text, line break and colon included; `strtoull` skips
        // blanks and stops at the line end.
        body = static_cast<std::size_t>(std::strtoull(fields.c_str() + at + 17, nullptr, 10));
      }
      if (buffer.size() < head + body) {
        (void)boost::asio::read(socket, boost::asio::dynamic_buffer(buffer),
                                boost::asio::transfer_exactly(head + body - buffer.size()), ec);
        if (ec) break;
      }
      // Bytes past this request stay for the next pass. With a head of 80, a body of 20 and 90
      // bytes buffered, 10 more are read and 100 erased.
      buffer.erase(0, head + body);
      {
        std::unique_lock lock(mutex);
        // Counted before the hold, so that a test can wait for a request that is still unanswered.
        ++requests;
        changed.notify_all();
        changed.wait(lock, [&] { return !holding || stopping; });
        if (stopping) return;
      }
      constexpr std::string_view kAnswer = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
      (void)boost::asio::write(socket, boost::asio::buffer(kAnswer), ec);
      if (ec) break;
    }
    const std::lock_guard lock(mutex);
    // Connections ended by the server's own shutdown are not counted as closed by the client.
    if (stopping) return;
    ++closed;
    changed.notify_all();
  }

  // The predicate runs with the mutex held, so it may read the counters directly but must not call
  // the locking getters.
  template <class Predicate>
  bool wait(std::chrono::milliseconds limit, Predicate predicate) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, predicate);
  }
};

KeepAliveServer::KeepAliveServer() : impl_(std::make_unique<Impl>()) {
  impl_->acceptor.listen();
  impl_->accepting = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

KeepAliveServer::~KeepAliveServer() {
  std::vector<std::thread> threads;
  {
    const std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    impl_->changed.notify_all();
    // Wakes the blocked accept and every blocked read.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (const auto& socket : impl_->sockets) ::shutdown(socket->native_handle(), SHUT_RDWR);
  }
  impl_->accepting.join();
  {
    const std::lock_guard lock(impl_->mutex);
    threads.swap(impl_->threads);
  }
  // Joined without the mutex, which the connection threads need in order to see `stopping` and
  // return.
  for (auto& thread : threads) thread.join();
}

std::uint16_t KeepAliveServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string KeepAliveServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

void KeepAliveServer::hold_answers() {
  const std::lock_guard lock(impl_->mutex);
  // Needs no notification, since it can only make waiting threads wait longer.
  impl_->holding = true;
}

void KeepAliveServer::release() {
  const std::lock_guard lock(impl_->mutex);
  impl_->holding = false;
  impl_->changed.notify_all();
}

std::size_t KeepAliveServer::connections() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

std::size_t KeepAliveServer::closed() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->closed;
}

std::size_t KeepAliveServer::requests() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

// Counts run from the server's start, not from this call: after two requests, waiting for 2
// returns at once, and a third needs 3.
bool KeepAliveServer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->requests >= n; });
}

bool KeepAliveServer::wait_for_closed(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->closed >= n; });
}

}  // namespace base::http::testing
