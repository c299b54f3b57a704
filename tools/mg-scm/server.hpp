#pragma once
// The stand-in service control manager: a table of registered services
// (name, state, marked for deletion), the processes of the running ones, and
// the Unix socket through which manager handles, service dispatchers and the
// command line reach it. One thread runs it; nothing a service does (a
// control handler that never answers, a process that never exits) can stall
// that thread: every wait on a service has a deadline.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.hpp"

namespace mg_scm {

struct ServerOptions {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  std::string socket_path;
  // How long a start waits for the service's dispatcher, and a control for
  // the handler's answer, before failing with 1053.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
  // How long a shutdown waits for the services to exit before killing them.
  std::chrono::milliseconds shutdown_timeout = std::chrono::seconds(30);
  // Tests replace the clock and call `Server::wake` after advancing it.
  Clock now = [] { return std::chrono::steady_clock::now(); };
  // Receives one line per event (service started, exited, killed).
  std::function<void(std::string_view line)> log = [](std::string_view) {};
};

class Server {
 public:
  // Listens on `options.socket_path` (owner-only). A stale socket left by a
  // manager that is gone is replaced; a live one or any other file is not.
  static base::Result<std::unique_ptr<Server>, std::string> create(ServerOptions options);
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until a shutdown has completed.
  void run();

  // Async-signal-safe. The first call sends STOP to every running service
  // and ends `run` once they have exited (killing those left after the
  // shutdown timeout); a second call kills them at once.
  void request_shutdown();

  // Async-signal-safe: makes `run` look at the clock again.
  void wake();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mg_scm
