#pragma once
// Test support (only tests link it): a plain HTTP/1.1 server on 127.0.0.1,
// at a port of the system's choosing, that keeps every connection open for
// the client's next request, with no idle limit, as real servers do. It
// answers each request "204 No Content" and tells which connections the
// client has closed, so that a test sees whether a client reuses, keeps or
// drops its connections.
//
//   base::http::testing::KeepAliveServer server;
//   ... GET server.url("/check") ...
//   EXPECT_TRUE(server.wait_for_closed(1));
//
// Each connection runs on a thread of its own; the destructor ends them all.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace base::http::testing {

class KeepAliveServer {
 public:
  KeepAliveServer();
  ~KeepAliveServer();
  KeepAliveServer(const KeepAliveServer&) = delete;
  KeepAliveServer& operator=(const KeepAliveServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" + path.
  std::string url(std::string_view path) const;

  // While held, requests are taken but not answered until `release`.
  void hold_answers();
  void release();

  // Connections accepted, and those of them the client has closed.
  std::size_t connections() const;
  std::size_t closed() const;
  // Requests taken (held ones too).
  std::size_t requests() const;

  // Block until the count reaches `n`; false after `limit`.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool wait_for_closed(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace base::http::testing
