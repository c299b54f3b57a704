/*
 * Serves scripted bytes to loopback clients, and holds a port that refuses them. One thread
 * accepts connections and starts another for each, which does the TLS handshake if configured,
 * reads one request head, records it, answers with the script and shuts the socket down. One mutex
 * guards the script, the records and the thread list, while the destructor stops accepting before
 * it joins the connection threads.
 */
#include "pinginator/testing/scripted_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

namespace pinginator::testing {

using Tcp = boost::asio::ip::tcp;

struct ScriptedServer::Impl {
  boost::asio::io_context io;
  Tcp::acceptor acceptor{io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0}};
  std::optional<boost::asio::ssl::context> tls;
  mutable std::mutex mutex;
  std::condition_variable changed;
  Script script;
  std::vector<std::string> requests;
  // Kept open until the server goes, so that their descriptors stay ours.
  std::vector<std::shared_ptr<Tcp::socket>> sockets;
  std::vector<std::thread> threads;
  std::size_t connections = 0;
  bool stopping = false;
  std::thread accepting;

  void accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      auto socket = std::make_shared<Tcp::socket>(io);
      (void)acceptor.accept(*socket, ec);
      // Taken only after accept returns, so the destructor can set the flag while this thread is
      // blocked. Checking the flag under the same lock means a socket is either listed in time for
      // the destructor to shut it down or never served.
      std::lock_guard lock(mutex);
      if (stopping) return;
      if (ec) continue;
      // Counts accepted connections, including those whose handshake fails or whose head never
      // completes, so it can exceed the number of requests.
      ++connections;
      sockets.push_back(socket);
      threads.emplace_back([this, socket] { serve(*socket); });
    }
  }

  template <class Stream>
  void converse(Stream& stream) {
    boost::system::error_code ec;
    std::string head;
    const std::size_t n = boost::asio::read_until(stream, boost::asio::dynamic_buffer(head), "\r\n\r\n", ec);
    if (ec) return;
    Script now;
    {
      std::lock_guard lock(mutex);
      // read_until may read past the empty line; n ends just after it, so any body bytes are cut
      // off.
      requests.push_back(head.substr(0, n));
      // Copied under the lock that records the request, so a script set after a test has seen this
      // request affects only later ones.
      now = script;
      changed.notify_all();
    }
    if (now.hang) {
      char sink[256];
      while (!ec) stream.read_some(boost::asio::buffer(sink), ec);
      return;
    }
    boost::asio::write(stream, boost::asio::buffer(now.bytes), ec);
  }

  void serve(Tcp::socket& socket) {
    if (tls) {
      boost::asio::ssl::stream<Tcp::socket&> stream(socket, *tls);
      boost::system::error_code ec;
      (void)stream.handshake(boost::asio::ssl::stream_base::server, ec);
      if (!ec) converse(stream);
    } else {
      converse(socket);
    }
    boost::system::error_code ignored;
    (void)socket.shutdown(Tcp::socket::shutdown_both, ignored);
  }
};

ScriptedServer::ScriptedServer(std::optional<Tls> tls) : impl_(std::make_unique<Impl>()) {
  if (tls) {
    impl_->tls.emplace(boost::asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(tls->certificate_chain.string());
    impl_->tls->use_private_key_file(tls->private_key.string(), boost::asio::ssl::context::pem);
  }
  impl_->acceptor.listen();
  impl_->accepting = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

ScriptedServer::~ScriptedServer() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    // Wakes the blocked accept and every blocked read.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (const auto& socket : impl_->sockets) ::shutdown(socket->native_handle(), SHUT_RDWR);
  }
  // Joined first, because until it ends it can still add connection threads.
  impl_->accepting.join();
  {
    std::lock_guard lock(impl_->mutex);
    // Moved out so that the joins run without the lock, which a connection thread may still need
    // to record its request.
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
}

std::uint16_t ScriptedServer::port() const { return impl_->acceptor.local_endpoint().port(); }

void ScriptedServer::respond(Script script) {
  std::lock_guard lock(impl_->mutex);
  impl_->script = std::move(script);
}

std::vector<std::string> ScriptedServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t ScriptedServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

bool ScriptedServer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // The condition is checked before waiting, so requests that arrived earlier count and n = 0
  // returns true at once.
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->requests.size() >= n; });
}

ClosedPort::ClosedPort() {
  // Without SO_REUSEADDR nobody else can bind the port while we hold it.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so bind picks a free one and getsockname then writes it back here.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("cannot hold a loopback port");
  }
  port_ = ntohs(address.sin_port);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace pinginator::testing
