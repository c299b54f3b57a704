/*
 * Runs the manager as one poll loop over a wake eventfd, the listening socket, the client
 * connections and a pidfd per live process. Each turn applies shutdown requests and expired
 * deadlines, serves requests already read, then sleeps until a descriptor is ready or the next
 * deadline is due. Deferred replies are tied to connection ids, not pointers, so a client that has
 * gone is simply not found. The end of a process goes through reap, which settles the start and
 * controls waiting on it. Other threads reach the running loop through the atomic request counter
 * and the eventfd; the remaining state has no lock.
 */
#include "server.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "manager/src/platform/linux/scm_wire.hpp"
#include "manager/src/platform/unique_fd.hpp"
#include "manager/src/platform/service_manager.hpp"
#include "server_impl.hpp"
#include "service_process.hpp"

namespace mg_scm {

namespace {

using namespace manager::platform;

// The first read returns the summed count and resets it to zero; the next fails with EAGAIN and
// ends the loop. An undrained eventfd would stay readable and make poll return at once.
void drain_eventfd(int fd) {
  std::uint64_t value = 0;
  while (::read(fd, &value, sizeof value) > 0) {
  }
}

}  // namespace

Connection* Server::Impl::find(std::uint64_t id) {
  const auto found = connections.find(id);
  return found == connections.end() ? nullptr : found->second.get();
}

// Client 0 or one that has left gets nothing. Clearing busy lets the next pump go on with requests
// already buffered on this connection.
void Server::Impl::answer(std::uint64_t client, const wire::Message& message) {
  Connection* c = client ? find(client) : nullptr;
  if (!c) return;
  c->busy = false;
  send(*c, message);
}

void Server::Impl::accept_all() {
  for (;;) {
    UniqueFd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) return;
    auto c = std::make_unique<Connection>();
    c->id = next_connection++;
    c->fd = std::move(fd);
    ucred peer{};
    socklen_t size = sizeof peer;
    const bool known = ::getsockopt(c->fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
    c->peer_pid = known ? peer.pid : 0;
    // Only this manager's own user (or root) may talk to it, whatever the
    // socket's mode has become.
    if (!known || (peer.uid != ::geteuid() && peer.uid != 0)) {
      // The refused connection is still stored, so that its reply can be flushed. Closing keeps
      // serve from decoding its requests, and pump drops it once the output is empty.
      send(*c, wire::error_reply(kErrorAccessDenied));
      c->closing = true;
    }
    connections.emplace(c->id, std::move(c));
  }
}

// Zeroes the ids that deferred work holds instead of cancelling that work, so a STOP still runs to
// its end with nobody to tell. The erase destroys c, so callers must not use it afterwards.
void Server::Impl::drop(Connection& c) {
  for (auto& [id, handle] : c.handles) {
    --handle.first->handles;
    table.remove_if_done(handle.first);
  }
  c.handles.clear();
  // The service may have been started again since, with another connection as its dispatcher; that
  // newer id must stay.
  if (c.service && c.service->dispatcher == c.id) c.service->dispatcher = 0;
  for (auto& [id, pending] : controls) {
    if (pending.client == c.id) pending.client = 0;
  }
  for (auto& [key, service] : table) {
    if (service->start_client == c.id) service->start_client = 0;
  }
  connections.erase(c.id);
}

void Server::Impl::pump() {
  // Works on a copy of the ids because drop erases from the map, which would invalidate an
  // iterator over it.
  std::vector<std::uint64_t> ids;
  for (const auto& [id, c] : connections) ids.push_back(id);
  for (std::uint64_t id : ids) {
    Connection* c = find(id);
    if (!c) continue;
    serve(*c);
    // An ended connection goes at once with any unsent output; a closing one first gets its output
    // out.
    if (c->ended || (c->closing && c->out.empty())) drop(*c);
  }
}

void Server::Impl::serve(Connection& c) {
  wire::Message message;
  // A deferred reply makes the connection busy, so a query sent right behind a start stays in the
  // decoder until the start is answered. Replies thus keep the order of the requests.
  while (!c.busy && !c.closing) {
    const auto status = c.decoder.next(message);
    if (status == wire::Decoder::Status::kNeedMore) return;
    if (status == wire::Decoder::Status::kMalformed || message.empty()) {
      c.ended = true;
      return;
    }
    handle(c, message);
  }
}

void Server::Impl::reap(const ServicePtr& service) {
  int wait_status = 0;
  const pid_t result = ::waitpid(service->pid, &wait_status, WNOHANG);
  // Zero means the process is still running. A failed waitpid counts as an end too, with -1 as the
  // exit code.
  if (result == 0) return;
  // Whatever the process wrote before it ended (its last reports, a STOP
  // answer) counts before its end does.
  if (Connection* dispatcher = service->dispatcher ? find(service->dispatcher) : nullptr) {
    read_from(*dispatcher);
    serve(*dispatcher);
    dispatcher->ended = true;
  }
  const int code = result > 0 ? exit_code_of(wait_status) : -1;
  log(fmt::format("mg-scm: {} exited with code {}", service->name, code));
  service->pid = 0;
  service->pidfd.reset();
  service->dispatcher = 0;
  service->exit_code = code;
  // A driver's program that was killed, also in its unload (it overstayed
  // it, or the shutdown ran out of patience), had no chance to remove what
  // it put in place.
  const bool killed = result > 0 && WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL;
  // For a driver: ending by itself during the unload gives false, SIGKILL during the unload gives
  // true, and any end outside an unload gives true. Unloading must be read here before it is
  // cleared.
  service->left_behind = service->is_driver() && (!service->unloading || killed);
  service->unloading = false;
  service->status.current_state = kServiceStopped;
  service->status.controls_accepted = 0;
  service->status.check_point = 0;
  service->status.wait_hint = 0;
  service->stop_sent = false;
  // A start deadline still set means the start has not been answered. Resetting it here keeps
  // expire from answering a second time.
  if (service->start_deadline) {
    service->start_deadline.reset();
    answer(std::exchange(service->start_client, 0), wire::error_reply(kErrorProcessAborted));
  }
  for (auto it = controls.begin(); it != controls.end();) {
    if (it->second.service != service) {
      ++it;
      continue;
    }
    // A STOP that ended the process before its answer arrived succeeded.
    if (it->second.control == kServiceControlStop) {
      // The status was reset above, so this reply reports STOPPED.
      wire::Message reply{wire::to_text(kErrorSuccess)};
      wire::append_status(reply, service->status);
      answer(it->second.client, wire::ok_reply(std::move(reply)));
    } else {
      answer(it->second.client, wire::error_reply(kErrorProcessAborted));
    }
    it = controls.erase(it);
  }
  table.remove_if_done(service);
}

// Only sends the signals. The services change state later, when their pidfds become readable and
// reap runs.
void Server::Impl::kill_all() {
  for (auto& [key, service] : table) {
    if (service->process_alive()) {
      log(fmt::format("mg-scm: killing {} (pid {})", service->name, service->pid));
      ::kill(service->pid, SIGKILL);
    }
  }
}

void Server::Impl::expire() {
  const TimePoint t = now();
  for (auto it = controls.begin(); it != controls.end();) {
    if (it->second.deadline > t) {
      ++it;
      continue;
    }
    const ServicePtr& service = it->second.service;
    if (service->is_driver() && service->process_alive()) {
      // A driver's program that overstays its unload is ended; the stop
      // completes as it is reaped.
      log(fmt::format("mg-scm: killing {} (pid {})", service->name, service->pid));
      ::kill(service->pid, SIGKILL);
      // The control stays in the map for reap to answer as a successful stop. Without a deadline
      // it no longer triggers another kill on each turn.
      it->second.deadline = TimePoint::max();
      ++it;
      continue;
    }
    answer(it->second.client, wire::error_reply(kErrorServiceRequestTimeout));
    it = controls.erase(it);
  }
  for (auto& [key, service] : table) {
    if (service->start_deadline && *service->start_deadline <= t) {
      // A process that never connected its dispatcher cannot be reached
      // any other way.
      service->start_deadline.reset();
      answer(std::exchange(service->start_client, 0), wire::error_reply(kErrorServiceRequestTimeout));
      if (service->process_alive()) ::kill(service->pid, SIGKILL);
    }
  }
  if (shutting_down && shutdown_deadline <= t) {
    kill_all();
    // Keeps the kill from being repeated each turn; the loop now just waits for the processes to
    // be reaped.
    shutdown_deadline = TimePoint::max();
  }
}

int Server::Impl::poll_timeout() const {
  TimePoint next = TimePoint::max();
  for (const auto& [id, pending] : controls) next = std::min(next, pending.deadline);
  for (const auto& [key, service] : table) {
    if (service->start_deadline) next = std::min(next, *service->start_deadline);
  }
  if (shutting_down) next = std::min(next, shutdown_deadline);
  if (next == TimePoint::max()) return -1;
  // Rounds up: with 0.4 ms left, truncation would give 0 and poll would spin until the deadline.
  // An overdue deadline gives 0, and one over a minute away just costs an extra turn.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
}

void Server::Impl::handle_shutdown_requests() {
  const int requests = shutdown_requests.load();
  if (requests == shutdowns_seen) return;
  // Two requests may arrive before the loop looks: with 2 counted and 0 seen, this block and the
  // next both run, and the processes are killed at once.
  if (shutdowns_seen == 0) {
    shutting_down = true;
    shutdown_deadline = now() + options.shutdown_timeout;
  }
  if (requests >= 2) {
    kill_all();
    shutdown_deadline = TimePoint::max();
  }
  shutdowns_seen = requests;
}

// Runs on each turn of a shutdown, so a service that is still starting gets its STOP once it is
// RUNNING. A STOP that could not be delivered is tried again, as stop_sent stays false.
void Server::Impl::send_shutdown_stops() {
  for (auto& [key, service] : table) {
    if (!service->process_alive() || service->stop_sent) continue;
    if (!(service->status.controls_accepted & kServiceAcceptStop)) continue;
    if (service->state() == kServiceStartPending || service->state() == kServiceStopPending) continue;
    if (deliver(service, kServiceControlStop, 0)) service->stop_sent = true;
  }
}

void Server::Impl::run() {
  serve_until_shut_down();
  // Clients still waiting learn at once that the manager is gone.
  connections.clear();
  listener.reset();
}

void Server::Impl::serve_until_shut_down() {
  for (;;) {
    handle_shutdown_requests();
    // Runs before pump, so a client whose wait ends here has its buffered requests served in the
    // same turn, before poll sleeps.
    expire();
    pump();
    if (shutting_down) {
      for (auto& [key, service] : table) {
        if (service->is_driver() && !service->unloading && begin_unload(*service)) {
          service->status.current_state = kServiceStopPending;
          // Client 0 means nobody is waiting for the answer; the entry exists so that expire kills
          // a driver that overstays.
          controls.emplace(next_control++, PendingControl{0, service, kServiceControlStop, now() + kDriverPatience});
        }
      }
      send_shutdown_stops();
      if (!table.any_process()) return;
    }

    // The order is fixed: wake, listener, connections from index 2, then processes. With 3
    // connections the first process is at index 5.
    std::vector<pollfd> fds{{wake_fd.get(), POLLIN, 0}, {listener.get(), POLLIN, 0}};
    std::vector<std::uint64_t> connection_ids;
    for (const auto& [id, c] : connections) {
      // POLLOUT is asked for only with output queued; an idle socket is nearly always writable and
      // would keep poll from sleeping.
      fds.push_back({c->fd.get(), static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
      connection_ids.push_back(id);
    }
    std::vector<ServicePtr> processes;
    for (const auto& [key, service] : table) {
      if (!service->process_alive()) continue;
      fds.push_back({service->pidfd.get(), POLLIN, 0});
      // Keeps its own ServicePtr, because reap takes a reference and may remove the table's entry.
      processes.push_back(service);
    }
    if (::poll(fds.data(), fds.size(), poll_timeout()) < 0) {
      if (errno == EINTR) continue;
      log(fmt::format("mg-scm: poll failed: {}", std::strerror(errno)));
      return;
    }
    if (fds[0].revents) drain_eventfd(wake_fd.get());
    if (fds[1].revents) accept_all();
    for (std::size_t i = 0; i < connection_ids.size(); ++i) {
      const short events = fds[2 + i].revents;
      Connection* c = find(connection_ids[i]);
      if (!c || !events) continue;
      if (events & (POLLIN | POLLHUP | POLLERR)) read_from(*c);
      if (events & POLLOUT) flush(*c);
    }
    for (std::size_t i = 0; i < processes.size(); ++i) {
      if (fds[2 + connection_ids.size() + i].revents && processes[i]->process_alive()) reap(processes[i]);
    }
  }
}

Server::Impl::~Impl() {
  // Nothing the manager started outlives it.
  for (auto& [key, service] : table) {
    if (service->process_alive()) {
      ::kill(service->pid, SIGKILL);
      ::waitpid(service->pid, nullptr, 0);
    }
  }
  struct stat st {};
  // Compares device and inode so that a socket another manager has since put at this path is left
  // alone.
  if (::stat(options.socket_path.c_str(), &st) == 0 && st.st_dev == socket_device && st.st_ino == socket_inode) {
    ::unlink(options.socket_path.c_str());
  }
}

base::Result<std::unique_ptr<Server>, std::string> Server::create(ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  const std::string& path = impl->options.socket_path;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty()) return base::unexpected(fmt::format("{} is not set", wire::kSocketVariable));
  // Equality is refused too, which leaves a zero byte after the path in the zeroed address.
  if (path.size() >= sizeof address.sun_path) return base::unexpected(fmt::format("socket path too long: {}", path));
  std::memcpy(address.sun_path, path.data(), path.size());

  struct stat st {};
  // Uses lstat so that a symbolic link counts as a file that is not a socket and is left in place.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return base::unexpected(fmt::format("{} exists and is not a socket", path));
    if (wire::connect_unix(path)) return base::unexpected(fmt::format("another manager is serving on {}", path));
    ::unlink(path.c_str());
  }
  impl->listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!impl->listener ||
      ::bind(impl->listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return base::unexpected(fmt::format("cannot bind {}: {}", path, std::strerror(errno)));
  }
  ::chmod(path.c_str(), 0600);
  if (::stat(path.c_str(), &st) == 0) {
    impl->socket_device = st.st_dev;
    impl->socket_inode = st.st_ino;
  }
  // Nobody can connect before this call, so the chmod above comes ahead of the first client.
  if (::listen(impl->listener.get(), 64) != 0) {
    return base::unexpected(fmt::format("cannot listen on {}: {}", path, std::strerror(errno)));
  }
  impl->wake_fd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!impl->wake_fd) return base::unexpected(fmt::format("eventfd: {}", std::strerror(errno)));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() = default;

void Server::run() { impl_->run(); }

void Server::request_shutdown() {
  // The count must rise before the wake, or the loop could wake, see nothing new and sleep again.
  impl_->shutdown_requests.fetch_add(1);
  wake();
}

void Server::wake() {
  const std::uint64_t one = 1;
  // The result can be ignored: a write that fails because the counter is full means a wake is
  // already pending.
  [[maybe_unused]] const ssize_t n = ::write(impl_->wake_fd.get(), &one, sizeof one);
}

}  // namespace mg_scm
