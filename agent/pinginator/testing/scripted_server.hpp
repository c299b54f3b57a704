#pragma once
// A TCP server for tests on 127.0.0.1 at a port of the system's choosing,
// plain or TLS, that answers every connection with the same scripted bytes
// once the request's head has arrived, so that a test controls the answer to
// the byte: a status line, framing, a body cut short, or no answer at all.
//
//   pinginator::testing::ScriptedServer server;
//   server.respond({.bytes = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"});
//   ... client to 127.0.0.1:server.port() ...
//   EXPECT_EQ(server.requests().at(0), "GET http://... HTTP/1.1\r\nHost: ...\r\n\r\n");
//
// Each connection runs on a thread of its own; the destructor ends them all.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pinginator::testing {

struct Script {
  // Sent once the request head (up to its empty line) has arrived.
  std::string bytes;
  // Never answers; the connection stays open until the client goes.
  bool hang = false;
};

class ScriptedServer {
 public:
  struct Tls {
    std::filesystem::path certificate_chain;
    std::filesystem::path private_key;
  };

  explicit ScriptedServer(std::optional<Tls> tls = std::nullopt);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const;
  void respond(Script script);

  // Request heads as received, in order of arrival.
  std::vector<std::string> requests() const;
  std::size_t connections() const;
  // Blocks until `n` request heads have arrived; false after `limit`.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A loopback port on which nothing listens, so that connecting is refused;
// held (bound, never listening) while the object lives, so that no other
// test on the machine can take it meanwhile.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace pinginator::testing
