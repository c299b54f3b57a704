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

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "connection.hpp"
#include "manager/src/platform/linux/scm_wire.hpp"
#include "manager/src/platform/linux/unique_fd.hpp"
#include "manager/src/platform/service_manager.hpp"
#include "service.hpp"
#include "service_process.hpp"
#include "service_table.hpp"

namespace mg_scm {

namespace {

using namespace manager::platform;
namespace wire = manager::platform::scm_wire;

// Status reports kept per service; older ones give way.
constexpr std::size_t kMaxReports = 4096;

struct PendingControl {
  std::uint64_t client = 0;  // 0: the shutdown's own STOP
  ServicePtr service;
  std::uint32_t control = 0;
  TimePoint deadline;
};

// The access a control needs on the handle, or nothing for an undefined one.
std::optional<std::uint32_t> access_for_control(std::uint32_t control) {
  if (control == kServiceControlStop) return kServiceStop;
  if (control == kServiceControlInterrogate) return kServiceInterrogate;
  if (control == kServiceControlPause || control == kServiceControlContinue ||
      control == kServiceControlParamChange ||
      (control >= kServiceControlNetBindAdd && control <= kServiceControlNetBindDisable)) {
    return kServicePauseContinue;
  }
  if (control >= kServiceControlUserFirst && control <= kServiceControlUserLast) return kServiceUserDefinedControl;
  return std::nullopt;
}

// The "controls accepted" bit a control needs; 0 for those always delivered.
std::uint32_t accept_bit_for_control(std::uint32_t control) {
  if (control == kServiceControlStop) return kServiceAcceptStop;
  if (control == kServiceControlPause || control == kServiceControlContinue) return kServiceAcceptPauseContinue;
  if (control == kServiceControlParamChange) return kServiceAcceptParamChange;
  if (control >= kServiceControlNetBindAdd && control <= kServiceControlNetBindDisable) {
    return kServiceAcceptNetBindChange;
  }
  return 0;
}

void drain_eventfd(int fd) {
  std::uint64_t value = 0;
  while (::read(fd, &value, sizeof value) > 0) {
  }
}

}  // namespace

struct Server::Impl {
  ServerOptions options;
  UniqueFd listener;
  UniqueFd wake_fd;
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

  Connection* find(std::uint64_t id) {
    const auto found = connections.find(id);
    return found == connections.end() ? nullptr : found->second.get();
  }

  // Answers a request that `client` has been waiting for, and lets its
  // next request through.
  void answer(std::uint64_t client, const wire::Message& message) {
    Connection* c = client ? find(client) : nullptr;
    if (!c) return;
    c->busy = false;
    send(*c, message);
  }

  void accept_all() {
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
        send(*c, wire::error_reply(kErrorAccessDenied));
        c->closing = true;
      }
      connections.emplace(c->id, std::move(c));
    }
  }

  void drop(Connection& c) {
    for (auto& [id, handle] : c.handles) {
      --handle.first->handles;
      table.remove_if_done(handle.first);
    }
    c.handles.clear();
    if (c.service && c.service->dispatcher == c.id) c.service->dispatcher = 0;
    for (auto& [id, pending] : controls) {
      if (pending.client == c.id) pending.client = 0;
    }
    for (auto& [key, service] : table) {
      if (service->start_client == c.id) service->start_client = 0;
    }
    connections.erase(c.id);
  }

  // Handles what has arrived and drops finished connections.
  void pump() {
    std::vector<std::uint64_t> ids;
    for (const auto& [id, c] : connections) ids.push_back(id);
    for (std::uint64_t id : ids) {
      Connection* c = find(id);
      if (!c) continue;
      serve(*c);
      if (c->ended || (c->closing && c->out.empty())) drop(*c);
    }
  }

  // Also after the peer has hung up: what it sent before (a service's last
  // reports, its STOP answer) still counts.
  void serve(Connection& c) {
    wire::Message message;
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

  // --- Requests.

  void handle(Connection& c, const wire::Message& m) {
    const std::string& verb = m[0];
    if (c.role == Role::kDispatcher) return handle_dispatcher(c, m);
    if (c.role == Role::kNew) {
      if (verb == "manager" && m.size() == 2 && wire::parse_u32(m[1])) {
        c.role = Role::kManager;
        c.access = *wire::parse_u32(m[1]);
        return send(c, wire::ok_reply());
      }
      if (verb == "dispatch" && m.size() == 1) return connect_dispatcher(c);
      send(c, wire::error_reply(kErrorInvalidHandle));
      c.closing = true;
      return;
    }
    std::uint32_t error = kErrorInvalidParameter;
    if (verb == "open" && m.size() == 3) {
      error = open(c, m[1], wire::parse_u32(m[2]));
    } else if (verb == "create" && m.size() >= 8) {
      error = create(c, m);
    } else if (verb == "start" && m.size() >= 2) {
      error = start(c, m);
    } else if (verb == "control" && m.size() == 3) {
      error = control(c, m[1], m[2]);
    } else if (verb == "delete" && m.size() == 2) {
      error = mark_for_delete(c, m[1]);
    } else if (verb == "close" && m.size() == 2) {
      error = close(c, m[1]);
    } else if (verb == "query" && m.size() == 2) {
      error = query(c, m[1]);
    } else if (verb == "list" && m.size() == 1) {
      error = list(c);
    }
    // kErrorSuccess: the operation sent its reply or deferred it.
    if (error != kErrorSuccess) send(c, wire::error_reply(error));
  }

  std::pair<ServicePtr, std::uint32_t>* handle_of(Connection& c, const std::string& text) {
    const auto id = wire::parse_u64(text);
    if (!id) return nullptr;
    const auto found = c.handles.find(*id);
    return found == c.handles.end() ? nullptr : &found->second;
  }

  std::uint64_t add_handle(Connection& c, ServicePtr service, std::uint32_t access) {
    const std::uint64_t id = c.next_handle++;
    ++service->handles;
    c.handles.emplace(id, std::make_pair(std::move(service), access));
    return id;
  }

  std::uint32_t open(Connection& c, const std::string& name, std::optional<std::uint32_t> access) {
    if (!access) return kErrorInvalidParameter;
    if (!valid_name(name)) return kErrorInvalidName;
    ServicePtr found = table.find(name);
    if (!found) return kErrorServiceDoesNotExist;
    if (found->marked) return kErrorServiceMarkedForDelete;
    send(c, wire::ok_reply({wire::to_text(add_handle(c, std::move(found), *access))}));
    return kErrorSuccess;
  }

  std::uint32_t create(Connection& c, const wire::Message& m) {
    const auto type = wire::parse_u32(m[3]);
    const auto start_type = wire::parse_u32(m[4]);
    const auto error_control = wire::parse_u32(m[5]);
    const auto access = wire::parse_u32(m[7]);
    if (!(c.access & kScManagerCreateService)) return kErrorAccessDenied;
    if (!valid_name(m[1])) return kErrorInvalidName;
    if (!type || !start_type || !error_control || !access || m[6].empty() ||
        m[6].find('\0') != std::string::npos ||
        (*type != kServiceKernelDriver && *type != kServiceFileSystemDriver && *type != kServiceWin32OwnProcess) ||
        *start_type > kServiceDisabled || *error_control > 3) {
      return kErrorInvalidParameter;
    }
    if (const ServicePtr found = table.find(m[1])) {
      return found->marked ? kErrorServiceMarkedForDelete : kErrorServiceExists;
    }
    auto service = std::make_shared<Service>();
    service->name = m[1];
    service->display_name = m[2].empty() ? m[1] : m[2];
    service->type = *type;
    service->start_type = *start_type;
    service->error_control = *error_control;
    service->path = m[6];
    service->arguments.assign(m.begin() + 8, m.end());
    service->status = ServiceStatus{.service_type = *type, .current_state = kServiceStopped};
    table.add(service);
    send(c, wire::ok_reply({wire::to_text(add_handle(c, std::move(service), *access))}));
    return kErrorSuccess;
  }

  std::uint32_t start(Connection& c, const wire::Message& m) {
    auto* handle = handle_of(c, m[1]);
    if (!handle) return kErrorInvalidHandle;
    if (!(handle->second & kServiceStart)) return kErrorAccessDenied;
    const ServicePtr& service = handle->first;
    if (service->marked) return kErrorServiceMarkedForDelete;
    if (service->start_type == kServiceDisabled) return kErrorServiceDisabled;
    if (service->state() != kServiceStopped || service->process_alive()) return kErrorServiceAlreadyRunning;
    if (shutting_down) return kErrorShutdownInProgress;
    if (service->is_driver()) {
      std::error_code ignored;
      if (!std::filesystem::is_regular_file(service->path, ignored)) return kErrorFileNotFound;
      if (const std::uint32_t error = load_driver(*service, options); error != kErrorSuccess) return error;
      service->status = ServiceStatus{.service_type = service->type,
                                      .current_state = kServiceRunning,
                                      .controls_accepted = kServiceAcceptStop};
      service->exit_code.reset();
      send(c, wire::ok_reply());
      return kErrorSuccess;
    }
    if (const std::uint32_t error = spawn(*service, options); error != kErrorSuccess) return error;
    service->start_arguments.assign(m.begin() + 2, m.end());
    service->start_client = c.id;
    service->start_deadline = now() + options.request_timeout;
    c.busy = true;
    return kErrorSuccess;
  }

  void connect_dispatcher(Connection& c) {
    for (auto& [key, service] : table) {
      if (service->process_alive() && service->pid == c.peer_pid && service->dispatcher == 0 &&
          service->state() == kServiceStartPending) {
        c.role = Role::kDispatcher;
        c.service = service;
        service->dispatcher = c.id;
        wire::Message reply{service->name};
        reply.insert(reply.end(), service->start_arguments.begin(), service->start_arguments.end());
        send(c, wire::ok_reply(std::move(reply)));
        if (service->start_deadline) {
          service->start_deadline.reset();
          answer(std::exchange(service->start_client, 0), wire::ok_reply());
        }
        return;
      }
    }
    // Not a process this manager started for a service.
    send(c, wire::error_reply(kErrorFailedServiceControllerConnect));
    c.closing = true;
  }

  void handle_dispatcher(Connection& c, const wire::Message& m) {
    const ServicePtr& service = c.service;
    if (m[0] == "status" && m.size() == 8) {
      const auto status = wire::parse_status(std::span(m).subspan(1));
      if (!status || status->current_state < kServiceStopped || status->current_state > kServicePaused) return;
      service->reports.push_back(*status);
      if (service->reports.size() > kMaxReports) service->reports.pop_front();
      service->status = *status;
      return;
    }
    if (m[0] == "answer" && m.size() == 3) {
      const auto id = wire::parse_u64(m[1]);
      const auto code = wire::parse_u32(m[2]);
      const auto pending = id ? controls.find(*id) : controls.end();
      if (!code || pending == controls.end() || pending->second.service != service) return;
      wire::Message reply{wire::to_text(*code)};
      wire::append_status(reply, service->status);
      answer(pending->second.client, wire::ok_reply(std::move(reply)));
      controls.erase(pending);
    }
  }

  std::uint32_t control(Connection& c, const std::string& handle_text, const std::string& control_text) {
    auto* handle = handle_of(c, handle_text);
    if (!handle) return kErrorInvalidHandle;
    const auto code = wire::parse_u32(control_text);
    const auto needed = code ? access_for_control(*code) : std::nullopt;
    if (!needed) return kErrorInvalidParameter;
    if (!(handle->second & *needed)) return kErrorAccessDenied;
    const ServicePtr service = handle->first;
    if (service->state() == kServiceStopped) return kErrorServiceNotActive;
    if (service->state() == kServiceStartPending || service->state() == kServiceStopPending) {
      return kErrorServiceCannotAcceptCtrl;
    }
    if (const std::uint32_t bit = accept_bit_for_control(*code); bit && !(service->status.controls_accepted & bit)) {
      return kErrorInvalidServiceControl;
    }
    if (service->is_driver()) {
      if (*code == kServiceControlStop) {
        unload_driver(*service, options);
        service->status = ServiceStatus{.service_type = service->type, .current_state = kServiceStopped};
      } else if (*code != kServiceControlInterrogate) {
        return kErrorInvalidServiceControl;
      }
      wire::Message reply{wire::to_text(kErrorSuccess)};
      wire::append_status(reply, service->status);
      send(c, wire::ok_reply(std::move(reply)));
      return kErrorSuccess;
    }
    if (!deliver(service, *code, c.id)) return kErrorServiceCannotAcceptCtrl;
    c.busy = true;
    return kErrorSuccess;
  }

  bool deliver(const ServicePtr& service, std::uint32_t code, std::uint64_t client) {
    Connection* dispatcher = service->dispatcher ? find(service->dispatcher) : nullptr;
    if (!dispatcher || dispatcher->ended) return false;
    const std::uint64_t id = next_control++;
    controls.emplace(id, PendingControl{client, service, code, now() + options.request_timeout});
    send(*dispatcher, {"control", wire::to_text(id), wire::to_text(code), "0"});
    return true;
  }

  std::uint32_t mark_for_delete(Connection& c, const std::string& handle_text) {
    auto* handle = handle_of(c, handle_text);
    if (!handle) return kErrorInvalidHandle;
    if (!(handle->second & kDelete)) return kErrorAccessDenied;
    if (handle->first->marked) return kErrorServiceMarkedForDelete;
    handle->first->marked = true;
    unload_left_behind(*handle->first, options);
    send(c, wire::ok_reply());
    return kErrorSuccess;
  }

  std::uint32_t close(Connection& c, const std::string& handle_text) {
    const auto id = wire::parse_u64(handle_text);
    const auto found = id ? c.handles.find(*id) : c.handles.end();
    if (found == c.handles.end()) return kErrorInvalidHandle;
    ServicePtr service = found->second.first;
    c.handles.erase(found);
    --service->handles;
    table.remove_if_done(service);
    send(c, wire::ok_reply());
    return kErrorSuccess;
  }

  std::uint32_t query(Connection& c, const std::string& name) {
    const ServicePtr found = table.find(name);
    if (!found) return kErrorServiceDoesNotExist;
    send(c, wire::ok_reply(ServiceTable::query_lines(*found)));
    return kErrorSuccess;
  }

  std::uint32_t list(Connection& c) {
    send(c, wire::ok_reply(table.list_lines()));
    return kErrorSuccess;
  }

  // --- Processes and deadlines.

  void reap(const ServicePtr& service) {
    int wait_status = 0;
    const pid_t result = ::waitpid(service->pid, &wait_status, WNOHANG);
    if (result == 0) return;
    // Whatever the process wrote before it ended (its last reports, a STOP
    // answer) counts before its end does.
    if (Connection* dispatcher = service->dispatcher ? find(service->dispatcher) : nullptr) {
      read_from(*dispatcher);
      serve(*dispatcher);
      dispatcher->ended = true;
    }
    int code = -1;
    if (result > 0 && WIFEXITED(wait_status)) code = WEXITSTATUS(wait_status);
    if (result > 0 && WIFSIGNALED(wait_status)) code = 128 + WTERMSIG(wait_status);
    log(fmt::format("mg-scm: {} exited with code {}", service->name, code));
    service->pid = 0;
    service->pidfd.reset();
    service->dispatcher = 0;
    service->exit_code = code;
    service->left_behind = service->is_driver();
    service->status.current_state = kServiceStopped;
    service->status.controls_accepted = 0;
    service->status.check_point = 0;
    service->status.wait_hint = 0;
    service->stop_sent = false;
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

  void kill_all() {
    for (auto& [key, service] : table) {
      if (service->process_alive()) {
        log(fmt::format("mg-scm: killing {} (pid {})", service->name, service->pid));
        ::kill(service->pid, SIGKILL);
      }
    }
  }

  void expire() {
    const TimePoint t = now();
    for (auto it = controls.begin(); it != controls.end();) {
      if (it->second.deadline > t) {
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
      shutdown_deadline = TimePoint::max();
    }
  }

  int poll_timeout() const {
    TimePoint next = TimePoint::max();
    for (const auto& [id, pending] : controls) next = std::min(next, pending.deadline);
    for (const auto& [key, service] : table) {
      if (service->start_deadline) next = std::min(next, *service->start_deadline);
    }
    if (shutting_down) next = std::min(next, shutdown_deadline);
    if (next == TimePoint::max()) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
  }

  void handle_shutdown_requests() {
    const int requests = shutdown_requests.load();
    if (requests == shutdowns_seen) return;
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

  // STOP to every running service that takes it (also one that reaches
  // RUNNING during the shutdown).
  void send_shutdown_stops() {
    for (auto& [key, service] : table) {
      if (!service->process_alive() || service->stop_sent) continue;
      if (!(service->status.controls_accepted & kServiceAcceptStop)) continue;
      if (service->state() == kServiceStartPending || service->state() == kServiceStopPending) continue;
      if (deliver(service, kServiceControlStop, 0)) service->stop_sent = true;
    }
  }

  void run() {
    serve_until_shut_down();
    // Clients still waiting learn at once that the manager is gone.
    connections.clear();
    listener.reset();
  }

  void serve_until_shut_down() {
    for (;;) {
      handle_shutdown_requests();
      expire();
      pump();
      if (shutting_down) {
        for (auto& [key, service] : table) {
          if (service->is_driver() && service->process_alive()) {
            unload_driver(*service, options);
            service->status.current_state = kServiceStopped;
          }
        }
        send_shutdown_stops();
        if (!table.any_process()) return;
      }

      std::vector<pollfd> fds{{wake_fd.get(), POLLIN, 0}, {listener.get(), POLLIN, 0}};
      std::vector<std::uint64_t> connection_ids;
      for (const auto& [id, c] : connections) {
        fds.push_back({c->fd.get(), static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
        connection_ids.push_back(id);
      }
      std::vector<ServicePtr> processes;
      for (const auto& [key, service] : table) {
        if (!service->process_alive()) continue;
        fds.push_back({service->pidfd.get(), POLLIN, 0});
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

  ~Impl() {
    // Nothing the manager started outlives it.
    for (auto& [key, service] : table) {
      if (service->process_alive()) {
        ::kill(service->pid, SIGKILL);
        ::waitpid(service->pid, nullptr, 0);
      }
    }
    struct stat st {};
    if (::stat(options.socket_path.c_str(), &st) == 0 && st.st_dev == socket_device && st.st_ino == socket_inode) {
      ::unlink(options.socket_path.c_str());
    }
  }
};

base::Result<std::unique_ptr<Server>, std::string> Server::create(ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  const std::string& path = impl->options.socket_path;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty()) return base::unexpected(fmt::format("{} is not set", wire::kSocketVariable));
  if (path.size() >= sizeof address.sun_path) return base::unexpected(fmt::format("socket path too long: {}", path));
  std::memcpy(address.sun_path, path.data(), path.size());

  struct stat st {};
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
  impl_->shutdown_requests.fetch_add(1);
  wake();
}

void Server::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(impl_->wake_fd.get(), &one, sizeof one);
}

}  // namespace mg_scm
