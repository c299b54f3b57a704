// The requests that reach the manager: the verbs of service-manager handles
// and the protocol of service dispatchers.

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "manager/src/platform/service_manager.hpp"
#include "server_impl.hpp"
#include "service_process.hpp"

namespace mg_scm {

namespace {

using namespace manager::platform;

// Status reports kept per service; older ones give way.
constexpr std::size_t kMaxReports = 4096;

// The access a control needs on the handle, or nothing for an undefined one.
std::optional<std::uint32_t> access_for_control(std::uint32_t control) {
  // control() tests the result against the access stored with the handle. A code that matches no
  // case is refused there as an invalid parameter, before the service's state is looked at.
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
  // Interrogate and the user-defined codes end here; control() skips its test of the accepted
  // controls when the bit is 0.
  return 0;
}

}  // namespace

// A connection's first message fixes its role, and the role decides which verbs it may use
// afterwards. `m` must have at least one field, since the verb is read unchecked.
void Server::Impl::handle(Connection& c, const wire::Message& m) {
  const std::string& verb = m[0];
  if (c.role == Role::kDispatcher) return handle_dispatcher(c, m);
  if (c.role == Role::kNew) {
    if (verb == "manager" && m.size() == 2 && wire::parse_u32(m[1])) {
      c.role = Role::kManager;
      // These rights belong to the whole connection, and create() tests them; the rights on a
      // service are kept with each handle.
      c.access = *wire::parse_u32(m[1]);
      return send(c, wire::ok_reply());
    }
    if (verb == "dispatch" && m.size() == 1) return connect_dispatcher(c);
    send(c, wire::error_reply(kErrorInvalidHandle));
    // The error is queued first: a closing connection is dropped once its output is written, so
    // the peer can still read why.
    c.closing = true;
    return;
  }
  // Stays in place for an unknown verb or a wrong number of fields, because then no branch below
  // overwrites it.
  std::uint32_t error = kErrorInvalidParameter;
  if (verb == "open" && m.size() == 3) {
    error = open(c, m[1], wire::parse_u32(m[2]));
  } else if (verb == "create" && m.size() >= 8) {
    // Eight fields are the least: verb, name, display name, type, start type, error control, path
    // and access. Whatever follows is the program's arguments.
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

// The pointer leads into the connection's map and stays valid until that handle is erased, even
// when others are added. Null means text that is no number or an id this connection does not hold.
std::pair<ServicePtr, std::uint32_t>* Server::Impl::handle_of(Connection& c, const std::string& text) {
  const auto id = wire::parse_u64(text);
  if (!id) return nullptr;
  const auto found = c.handles.find(*id);
  return found == c.handles.end() ? nullptr : &found->second;
}

// Ids count up from 1 for each connection and are not reused, so an id means nothing on another
// connection.
std::uint64_t Server::Impl::add_handle(Connection& c, ServicePtr service, std::uint32_t access) {
  const std::uint64_t id = c.next_handle++;
  // Must come before the move below empties `service`. close() takes this count back.
  ++service->handles;
  c.handles.emplace(id, std::make_pair(std::move(service), access));
  return id;
}

std::uint32_t Server::Impl::open(Connection& c, const std::string& name, std::optional<std::uint32_t> access) {
  if (!access) return kErrorInvalidParameter;
  if (!valid_name(name)) return kErrorInvalidName;
  ServicePtr found = table.find(name);
  if (!found) return kErrorServiceDoesNotExist;
  // A marked service cannot be opened anew, so its number of open handles can only fall.
  if (found->marked) return kErrorServiceMarkedForDelete;
  send(c, wire::ok_reply({wire::to_text(add_handle(c, std::move(found), *access))}));
  return kErrorSuccess;
}

std::uint32_t Server::Impl::create(Connection& c, const wire::Message& m) {
  const auto type = wire::parse_u32(m[3]);
  const auto start_type = wire::parse_u32(m[4]);
  const auto error_control = wire::parse_u32(m[5]);
  const auto access = wire::parse_u32(m[7]);
  // Access and name are checked ahead of the parsed numbers, so a caller without the right gets
  // access denied even when the numbers are also bad.
  if (!(c.access & kScManagerCreateService)) return kErrorAccessDenied;
  if (!valid_name(m[1])) return kErrorInvalidName;
  if (!type || !start_type || !error_control || !access || m[6].empty() ||
      m[6].find('\0') != std::string::npos ||
      (*type != kServiceKernelDriver && *type != kServiceFileSystemDriver && *type != kServiceWin32OwnProcess) ||
      *start_type > kServiceDisabled || *error_control > 3) {
    return kErrorInvalidParameter;
  }
  if (const ServicePtr found = table.find(m[1])) {
    // A marked service still occupies its name. The separate error tells the caller that the name
    // may become free later.
    return found->marked ? kErrorServiceMarkedForDelete : kErrorServiceExists;
  }
  auto service = std::make_shared<Service>();
  service->name = m[1];
  // An empty display name falls back to the service's name.
  service->display_name = m[2].empty() ? m[1] : m[2];
  service->type = *type;
  service->start_type = *start_type;
  service->error_control = *error_control;
  service->path = m[6];
  service->arguments.assign(m.begin() + 8, m.end());
  service->status = ServiceStatus{.service_type = *type, .current_state = kServiceStopped};
  // The table and the new handle share the one object; the handle returned here already counts as
  // open.
  table.add(service);
  send(c, wire::ok_reply({wire::to_text(add_handle(c, std::move(service), *access))}));
  return kErrorSuccess;
}

// A driver is started and answered within this call. For other services the reply waits: spawn()
// starts the process, and connect_dispatcher() answers once that process has connected.
std::uint32_t Server::Impl::start(Connection& c, const wire::Message& m) {
  auto* handle = handle_of(c, m[1]);
  if (!handle) return kErrorInvalidHandle;
  if (!(handle->second & kServiceStart)) return kErrorAccessDenied;
  const ServicePtr& service = handle->first;
  if (service->marked) return kErrorServiceMarkedForDelete;
  if (service->start_type == kServiceDisabled) return kErrorServiceDisabled;
  // A service that has reported itself stopped but whose process has not yet ended still counts as
  // running, so two processes never overlap.
  if (service->state() != kServiceStopped || service->process_alive()) return kErrorServiceAlreadyRunning;
  if (shutting_down) return kErrorShutdownInProgress;
  if (service->is_driver()) {
    // With an error code, a path that cannot be examined gives false rather than an exception, and
    // is answered as not found.
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(service->path, ignored)) return kErrorFileNotFound;
    if (const std::uint32_t error = load_driver(*service, options); error != kErrorSuccess) return error;
    // No dispatcher reports for a driver, so its status is written here. Stop is the one control
    // it declares.
    service->status = ServiceStatus{.service_type = service->type,
                                    .current_state = kServiceRunning,
                                    .controls_accepted = kServiceAcceptStop};
    service->exit_code.reset();
    send(c, wire::ok_reply());
    return kErrorSuccess;
  }
  if (const std::uint32_t error = spawn(*service, options); error != kErrorSuccess) return error;
  // Kept until the process connects, since connect_dispatcher() hands them over in its reply.
  service->start_arguments.assign(m.begin() + 2, m.end());
  // The client is remembered by id and not by pointer, because the connection may be gone when the
  // answer is due.
  service->start_client = c.id;
  service->start_deadline = now() + options.request_timeout;
  // Later requests on this connection wait, so replies keep the order of the requests.
  c.busy = true;
  return kErrorSuccess;
}

void Server::Impl::connect_dispatcher(Connection& c) {
  for (auto& [key, service] : table) {
    // The process is recognised by its peer pid, not by anything it says. `dispatcher` is 0 until
    // one has connected, so a second connection from the same process is refused.
    if (service->process_alive() && service->pid == c.peer_pid && service->dispatcher == 0 &&
        service->state() == kServiceStartPending) {
      c.role = Role::kDispatcher;
      c.service = service;
      service->dispatcher = c.id;
      wire::Message reply{service->name};
      reply.insert(reply.end(), service->start_arguments.begin(), service->start_arguments.end());
      send(c, wire::ok_reply(std::move(reply)));
      // A deadline that is still set means the start is unanswered. Resetting it and exchanging
      // the client id for 0 makes sure that it is answered once.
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

// Messages that are malformed or unexpected are dropped without a reply, and the connection stays
// open.
void Server::Impl::handle_dispatcher(Connection& c, const wire::Message& m) {
  const ServicePtr& service = c.service;
  if (m[0] == "status" && m.size() == 8) {
    // The seven fields after the verb are the status.
    const auto status = wire::parse_status(std::span(m).subspan(1));
    if (!status || status->current_state < kServiceStopped || status->current_state > kServicePaused) return;
    service->reports.push_back(*status);
    // Report 4097 pushes out the first. `status` below keeps the latest, whatever the queue drops.
    if (service->reports.size() > kMaxReports) service->reports.pop_front();
    service->status = *status;
    return;
  }
  if (m[0] == "answer" && m.size() == 3) {
    const auto id = wire::parse_u64(m[1]);
    const auto code = wire::parse_u32(m[2]);
    const auto pending = id ? controls.find(*id) : controls.end();
    // An id that was already answered is no longer in the map, and one that belongs to another
    // service is ignored, so a service can settle its own controls alone.
    if (!code || pending == controls.end() || pending->second.service != service) return;
    wire::Message reply{wire::to_text(*code)};
    // This is the last status received, so a service that wants its new state in the reply must
    // report it before it answers.
    wire::append_status(reply, service->status);
    answer(pending->second.client, wire::ok_reply(std::move(reply)));
    controls.erase(pending);
  }
}

std::uint32_t Server::Impl::control(Connection& c, const std::string& handle_text, const std::string& control_text) {
  auto* handle = handle_of(c, handle_text);
  if (!handle) return kErrorInvalidHandle;
  const auto code = wire::parse_u32(control_text);
  const auto needed = code ? access_for_control(*code) : std::nullopt;
  // A value in `needed` implies one in `code`, which is why `*code` needs no further test below.
  if (!needed) return kErrorInvalidParameter;
  if (!(handle->second & *needed)) return kErrorAccessDenied;
  const ServicePtr service = handle->first;
  // Between being started and running, or stopping and stopped, no control is taken, not even
  // interrogate.
  if (service->state() == kServiceStopped) return kErrorServiceNotActive;
  if (service->state() == kServiceStartPending || service->state() == kServiceStopPending) {
    return kErrorServiceCannotAcceptCtrl;
  }
  if (const std::uint32_t bit = accept_bit_for_control(*code); bit && !(service->status.controls_accepted & bit)) {
    return kErrorInvalidServiceControl;
  }
  if (service->is_driver()) {
    if (*code == kServiceControlStop) {
      // The stop is answered once the program has ended, as a driver's
      // unload returns; meanwhile the manager serves everyone else.
      if (begin_unload(*service)) {
        service->status = ServiceStatus{.service_type = service->type, .current_state = kServiceStopPending};
        // Entered in the same map as controls sent to processes, but with the longer-named driver
        // patience as its deadline.
        controls.emplace(next_control++, PendingControl{c.id, service, *code, now() + kDriverPatience});
        c.busy = true;
        return kErrorSuccess;
      }
      // With no unload to wait for, the driver is stopped at once and answered below.
      service->status = ServiceStatus{.service_type = service->type, .current_state = kServiceStopped};
    } else if (*code != kServiceControlInterrogate) {
      return kErrorInvalidServiceControl;
    }
    wire::Message reply{wire::to_text(kErrorSuccess)};
    wire::append_status(reply, service->status);
    send(c, wire::ok_reply(std::move(reply)));
    return kErrorSuccess;
  }
  // The reply comes later, when handle_dispatcher() receives the answer that carries this
  // control's id.
  if (!deliver(service, *code, c.id)) return kErrorServiceCannotAcceptCtrl;
  c.busy = true;
  return kErrorSuccess;
}

bool Server::Impl::deliver(const ServicePtr& service, std::uint32_t code, std::uint64_t client) {
  Connection* dispatcher = service->dispatcher ? find(service->dispatcher) : nullptr;
  // Returning false before anything is registered leaves no entry behind for a control that was
  // never sent.
  if (!dispatcher || dispatcher->ended) return false;
  const std::uint64_t id = next_control++;
  // Registered before it is sent, so the answer always has an entry to find.
  controls.emplace(id, PendingControl{client, service, code, now() + options.request_timeout});
  send(*dispatcher, {"control", wire::to_text(id), wire::to_text(code), "0"});
  return true;
}

std::uint32_t Server::Impl::mark_for_delete(Connection& c, const std::string& handle_text) {
  auto* handle = handle_of(c, handle_text);
  if (!handle) return kErrorInvalidHandle;
  if (!(handle->second & kDelete)) return kErrorAccessDenied;
  if (handle->first->marked) return kErrorServiceMarkedForDelete;
  // The service stays in the table for now, as the caller's own handle is still open; close()
  // gives the table its chance to remove it. A second delete gets the marked error.
  handle->first->marked = true;
  unload_left_behind(*handle->first, options);
  send(c, wire::ok_reply());
  return kErrorSuccess;
}

std::uint32_t Server::Impl::close(Connection& c, const std::string& handle_text) {
  const auto id = wire::parse_u64(handle_text);
  const auto found = id ? c.handles.find(*id) : c.handles.end();
  if (found == c.handles.end()) return kErrorInvalidHandle;
  // Copied out first, because erasing the entry destroys the handle's own reference while the
  // service is still needed below.
  ServicePtr service = found->second.first;
  c.handles.erase(found);
  --service->handles;
  // The count must be lowered before this call, or the last handle would still seem open.
  table.remove_if_done(service);
  send(c, wire::ok_reply());
  return kErrorSuccess;
}

// Works by name and needs no handle, so a service marked for deletion can be queried for as long
// as the table holds it.
std::uint32_t Server::Impl::query(Connection& c, const std::string& name) {
  const ServicePtr found = table.find(name);
  if (!found) return kErrorServiceDoesNotExist;
  send(c, wire::ok_reply(ServiceTable::query_lines(*found)));
  return kErrorSuccess;
}

std::uint32_t Server::Impl::list(Connection& c) {
  send(c, wire::ok_reply(table.list_lines()));
  return kErrorSuccess;
}

}  // namespace mg_scm
