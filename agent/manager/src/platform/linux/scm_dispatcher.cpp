// The service process's side of ScmServiceManager: the dispatcher connection,
// the control handler and the status reports.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "manager/src/platform/linux/scm_service_manager.hpp"
#include "manager/src/platform/linux/scm_wire.hpp"

namespace manager::platform {

namespace {

constexpr int kHandshakeTimeoutSeconds = 30;

using scm_wire::service_failure;

void signal_event(int fd) {
  const std::uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void wait_event(int fd) {
  std::uint64_t value = 0;
  while (::read(fd, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

// Whoever serves the manager's socket starts, stops and answers this
// service, so only a manager run by root or by the service's own account
// will do: a socket that another account placed where MG_SCM_SOCKET points
// (a folder of that account's on the way to it) is not one. Says why on
// standard error, where the manager keeps what its services say.
bool trusted_manager(int fd, const std::string& path) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) {
    std::fprintf(stderr, "The service manager at '%s' could not be told apart from another account's: refused\n",
                 path.c_str());
    return false;
  }
  if (peer.uid == 0 || peer.uid == ::geteuid()) return true;
  std::fprintf(stderr,
               "The service manager at '%s' runs as uid %u, neither root nor this service's account (uid %u): "
               "refused\n",
               path.c_str(), static_cast<unsigned>(peer.uid), static_cast<unsigned>(::geteuid()));
  return false;
}

}  // namespace

struct ScmServiceManager::Dispatcher {
  UniqueFd fd;
  std::uint64_t status_handle = 0;
  std::mutex write_mutex;
  std::mutex handler_mutex;
  std::shared_ptr<ControlHandler> handler;

  base::Result<void, int> send(const scm_wire::Message& message) {
    std::lock_guard lock(write_mutex);
    return scm_wire::write_message(fd.get(), message);
  }

  std::uint32_t deliver(std::uint32_t control, std::uint32_t event_type) {
    std::shared_ptr<ControlHandler> current;
    {
      std::lock_guard lock(handler_mutex);
      current = handler;
    }
    // Called outside the lock: a STOP handler may block until the service
    // makes room for the request.
    return current ? (*current)(control, event_type) : kErrorServiceCannotAcceptCtrl;
  }

  // Serves controls until the service main ends (`done`) or the manager
  // goes away; false in the second case.
  bool serve(int done) {
    scm_wire::Decoder decoder;
    for (;;) {
      pollfd fds[2] = {{fd.get(), POLLIN, 0}, {done, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (fds[1].revents & POLLIN) return true;
      if (fds[0].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      decoder.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
      scm_wire::Message message;
      for (;;) {
        const auto status = decoder.next(message);
        if (status == scm_wire::Decoder::Status::kNeedMore) break;
        if (status == scm_wire::Decoder::Status::kMalformed) return false;
        if (message.size() != 4 || message[0] != "control") continue;
        const auto control = scm_wire::parse_u32(message[2]);
        const auto event_type = scm_wire::parse_u32(message[3]);
        if (!control || !event_type) continue;
        const std::uint32_t answer = deliver(*control, *event_type);
        if (!send({"answer", message[1], scm_wire::to_text(answer)})) return false;
      }
    }
  }
};

base::Result<void, OsError> ScmServiceManager::run_service_dispatcher(std::string_view /*service_name*/,
                                                                      ServiceMain service_main) {
  // The process holds one service, so mg-scm knows which one from the
  // process it started; the table's name plays no part (as on Windows).
  if (!service_main) return service_failure(kErrorInvalidParameter);
  {
    std::lock_guard lock(mutex_);
    if (dispatcher_) return service_failure(kErrorServiceAlreadyRunning);
  }
  const std::string path = socket_path();
  auto fd = scm_wire::connect_unix(path);
  if (!fd || !trusted_manager(fd->get(), path)) return service_failure(kErrorFailedServiceControllerConnect);
  scm_wire::set_receive_timeout(fd->get(), kHandshakeTimeoutSeconds);
  scm_wire::Decoder decoder;
  const bool asked = scm_wire::write_message(fd->get(), {"dispatch"}).has_value();
  auto reply = asked ? scm_wire::read_message(fd->get(), decoder) : base::unexpected(EPIPE);
  if (!reply || reply->size() < 2 || (*reply)[0] != "ok") return service_failure(kErrorFailedServiceControllerConnect);
  scm_wire::set_receive_timeout(fd->get(), 0);
  std::vector<std::string> arguments(reply->begin() + 1, reply->end());

  UniqueFd done(::eventfd(0, EFD_CLOEXEC));
  if (!done) return service_failure(kErrorFailedServiceControllerConnect);
  auto dispatcher = std::make_shared<Dispatcher>();
  dispatcher->fd = std::move(*fd);
  {
    std::lock_guard lock(mutex_);
    if (dispatcher_) return service_failure(kErrorServiceAlreadyRunning);
    dispatcher->status_handle = next_id_++;
    dispatcher_ = dispatcher;
  }

  std::thread worker([&service_main, &arguments, done_fd = done.get()] {
    service_main(std::move(arguments));
    signal_event(done_fd);
  });
  const bool manager_present = dispatcher->serve(done.get());
  if (!manager_present) {
    // Without its manager the service cannot be stopped any other way: ask
    // it to stop as at shutdown, and return once it has.
    dispatcher->deliver(kServiceControlStop, 0);
    wait_event(done.get());
  }
  worker.join();
  {
    std::lock_guard lock(mutex_);
    dispatcher_.reset();
  }
  if (!manager_present) return service_failure(kErrorBrokenPipe);
  return {};
}

base::Result<ServiceStatusHandle, OsError> ScmServiceManager::register_service_ctrl_handler(
    std::string_view /*service_name*/, ControlHandler handler) {
  std::shared_ptr<Dispatcher> dispatcher;
  {
    std::lock_guard lock(mutex_);
    dispatcher = dispatcher_;
  }
  if (!dispatcher) return service_failure(kErrorServiceNotInExe);
  {
    std::lock_guard lock(dispatcher->handler_mutex);
    dispatcher->handler = std::make_shared<ControlHandler>(std::move(handler));
  }
  return ServiceStatusHandle{dispatcher->status_handle};
}

base::Result<void, OsError> ScmServiceManager::set_service_status(ServiceStatusHandle handle,
                                                                  const ServiceStatus& status) {
  if (status.current_state < kServiceStopped || status.current_state > kServicePaused) {
    return service_failure(kErrorInvalidData);
  }
  std::shared_ptr<Dispatcher> dispatcher;
  {
    std::lock_guard lock(mutex_);
    dispatcher = dispatcher_;
  }
  if (!dispatcher || handle.value != dispatcher->status_handle) return service_failure(kErrorInvalidHandle);
  scm_wire::Message report{"status"};
  scm_wire::append_status(report, status);
  if (!dispatcher->send(report)) return service_failure(kErrorBrokenPipe);
  return {};
}

}  // namespace manager::platform
