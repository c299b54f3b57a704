#pragma once
// The manager's state and its work, by concern: the connections and their
// requests (requests.cpp for the verbs and the dispatcher protocol), the
// service processes, the deadlines and the shutdown (server.cpp).

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "connection.hpp"
#include "manager/src/platform/linux/scm_wire.hpp"
#include "manager/src/platform/unique_fd.hpp"
#include "server.hpp"
#include "service.hpp"
#include "service_table.hpp"

namespace mg_scm {

namespace wire = manager::platform::scm_wire;

struct PendingControl {
  std::uint64_t client = 0;  // 0: the shutdown's own STOP
  ServicePtr service;
  std::uint32_t control = 0;
  TimePoint deadline;
};

struct Server::Impl {
  ServerOptions options;
  manager::platform::UniqueFd listener;
  manager::platform::UniqueFd wake_fd;
  dev_t socket_device = 0;
  ino_t socket_inode = 0;

  std::atomic<int> shutdown_requests{0};
  int shutdowns_seen = 0;
  bool shutting_down = false;
  TimePoint shutdown_deadline;

  ServiceTable table;
  std::map<std::uint64_t, std::unique_ptr<Connection>> connections;
  std::uint64_t next_connection = 1;
  std::map<std::uint64_t, PendingControl> controls;
  std::uint64_t next_control = 1;

  void log(std::string_view line) { options.log(line); }
  TimePoint now() const { return options.now(); }

  // --- Connections.

  Connection* find(std::uint64_t id);

  // Answers a request that `client` has been waiting for, and lets its
  // next request through.
  void answer(std::uint64_t client, const wire::Message& message);

  // Takes every waiting connection; one from another user is refused.
  void accept_all();
  // Forgets a connection: its handles are closed and nothing waits to
  // answer it any more.
  void drop(Connection& c);

  // Handles what has arrived and drops finished connections.
  void pump();

  // Also after the peer has hung up: what it sent before (a service's last
  // reports, its STOP answer) still counts.
  void serve(Connection& c);

  // --- Requests (requests.cpp).

  // One request of a connection, by its role: the first names the role,
  // a manager's are the verbs below, a dispatcher's are status reports and
  // control answers.
  void handle(Connection& c, const wire::Message& m);

  // The manager's verbs. Each sends its reply or defers it (the connection
  // is then busy) and returns kErrorSuccess, or returns the error to send.
  std::uint32_t open(Connection& c, const std::string& name, std::optional<std::uint32_t> access);
  std::uint32_t create(Connection& c, const wire::Message& m);
  std::uint32_t start(Connection& c, const wire::Message& m);
  std::uint32_t control(Connection& c, const std::string& handle_text, const std::string& control_text);
  std::uint32_t mark_for_delete(Connection& c, const std::string& handle_text);
  std::uint32_t close(Connection& c, const std::string& handle_text);
  std::uint32_t query(Connection& c, const std::string& name);
  std::uint32_t list(Connection& c);

  std::pair<ServicePtr, std::uint32_t>* handle_of(Connection& c, const std::string& text);
  std::uint64_t add_handle(Connection& c, ServicePtr service, std::uint32_t access);

  // The service's process connects its dispatcher.
  void connect_dispatcher(Connection& c);
  void handle_dispatcher(Connection& c, const wire::Message& m);
  // Sends a control to the service's dispatcher, whose answer goes to
  // `client` (0: nobody); false without a dispatcher.
  bool deliver(const ServicePtr& service, std::uint32_t code, std::uint64_t client);

  // --- Processes and deadlines.

  // A service's process has ended: what it sent before counts, then those
  // waiting on it are answered.
  void reap(const ServicePtr& service);
  void kill_all();
  // Answers the starts and controls whose time is up; ends a shutdown
  // that has waited long enough.
  void expire();
  // Until the next deadline, in milliseconds; -1 for none.
  int poll_timeout() const;
  void handle_shutdown_requests();

  // STOP to every running service that takes it (also one that reaches
  // RUNNING during the shutdown).
  void send_shutdown_stops();

  void run();
  void serve_until_shut_down();

  ~Impl();
};

}  // namespace mg_scm
