#pragma once
// The network side of the fake service: TLS and HTTP/1.1 on 127.0.0.1, on
// threads of its own. Beast stays inside server.cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "support/fake_mg/state.hpp"
#include "support/fake_mg/test_ca.hpp"

namespace fake_mg {

class UpgradeRegistry;

class Server {
 public:
  // Listens at once; throws std::runtime_error when it cannot.
  Server(State& state, const TestCa& ca, std::size_t threads);
  // Closes every connection and joins the threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  std::uint64_t connections() const;
  std::chrono::nanoseconds cpu_time() const;
  UpgradeRegistry& upgrades();
  void present_wrong_host(bool on);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace fake_mg
