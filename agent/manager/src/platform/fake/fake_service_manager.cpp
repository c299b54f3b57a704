/*
 * Imitates the Windows service control manager with a map of services, a map of open handles and a
 * log of calls, all under one mutex. Most operations follow one order: log the call, apply a
 * scripted failure, check the handle, then check and change the service. Deletion only marks a
 * service; the entry goes once it is stopped and its last handle is closed. The service's own side
 * is covered too: the dispatcher runs the service main, which registers a handler and reports its
 * status, and the test delivers controls to that handler and waits for the reports.
 */
#include "manager/src/platform/fake/fake_service_manager.hpp"

#include <fmt/format.h>

#include <thread>

namespace manager::platform::fake {

namespace {

base::unexpected<OsError> fail(std::uint32_t code) { return base::unexpected(service_error(code)); }

// Service names are matched without regard to case, so "MySvc" and "mysvc" share one entry. Only
// ASCII letters are folded; other bytes stay as they are.
std::string key_of(std::string_view name) {
  std::string key(name);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

}  // namespace

FakeServiceManager::~FakeServiceManager() = default;

void FakeServiceManager::fail_next(Operation operation, std::uint32_t code) {
  std::lock_guard lock(mutex_);
  next_failures_[operation].push_back(code);
}

void FakeServiceManager::fail_always(Operation operation, std::uint32_t code) {
  std::lock_guard lock(mutex_);
  // The success code is the way to switch a standing failure off.
  if (code == kErrorSuccess) {
    failures_.erase(operation);
  } else {
    failures_[operation] = code;
  }
}

// Needs the mutex held, and uses up one queued entry per call. The queue goes before the standing
// failure, and a queued success code lets one call through: with success and then code 5 queued,
// the first call passes, the second fails with 5, and later ones get the standing failure, if
// there is one.
std::optional<std::uint32_t> FakeServiceManager::scripted_failure(Operation operation) {
  if (auto queued = next_failures_.find(operation); queued != next_failures_.end() && !queued->second.empty()) {
    const std::uint32_t code = queued->second.front();
    queued->second.pop_front();
    if (code != kErrorSuccess) return code;
    return std::nullopt;
  }
  if (auto always = failures_.find(operation); always != failures_.end()) return always->second;
  return std::nullopt;
}

void FakeServiceManager::add_service(ServiceConfig config, std::uint32_t state) {
  std::lock_guard lock(mutex_);
  Service service;
  service.state = state;
  // The key is computed before `config` is moved from on the next line.
  const std::string key = key_of(config.name);
  service.config = std::move(config);
  services_[key] = std::move(service);
}

std::optional<FakeServiceManager::Service> FakeServiceManager::service(std::string_view name) const {
  std::lock_guard lock(mutex_);
  const auto found = services_.find(key_of(name));
  if (found == services_.end()) return std::nullopt;
  // A copy, so the test can look at it without the lock. A service marked for deletion is still
  // found until its entry is erased.
  return found->second;
}

int FakeServiceManager::open_handle_count() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(handles_.size());
}

std::vector<std::string> FakeServiceManager::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeServiceManager::set_start_arguments(std::vector<std::string> arguments) {
  std::lock_guard lock(mutex_);
  start_arguments_ = std::move(arguments);
}

std::uint32_t FakeServiceManager::deliver_control(std::uint32_t control, std::uint32_t event_type) {
  std::shared_ptr<ControlHandler> handler;
  {
    std::lock_guard lock(mutex_);
    // The handler is called without the mutex, because it may report a status, and
    // `set_service_status` locks the same mutex. The shared pointer keeps it alive even if another
    // handler is registered meanwhile.
    handler = handler_;
  }
  return handler ? (*handler)(control, event_type) : kErrorServiceCannotAcceptCtrl;
}

std::vector<ServiceStatus> FakeServiceManager::status_reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

bool FakeServiceManager::wait_for_status_reports(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Returns at once when enough reports are already there, and false when the timeout passes
  // first. The count covers all reports since the fake was made, not just new ones.
  return reports_changed_.wait_for(lock, timeout, [&] { return reports_.size() >= count; });
}

bool FakeServiceManager::handler_registered() const {
  std::lock_guard lock(mutex_);
  return handler_ != nullptr;
}

base::Result<void, OsError> FakeServiceManager::run_service_dispatcher(std::string_view service_name,
                                                                       ServiceMain service_main) {
  // The service name comes first, as in the argument list Windows gives a service main, followed
  // by the arguments set by the test.
  std::vector<std::string> arguments{std::string(service_name)};
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("StartServiceCtrlDispatcherW {}", service_name));
    if (auto code = scripted_failure(Operation::kRunServiceDispatcher)) return fail(*code);
    arguments.insert(arguments.end(), start_arguments_.begin(), start_arguments_.end());
  }
  // Checked outside the locked block, which has to end before the service main runs: that function
  // calls back into methods that take the mutex.
  if (!service_main) return fail(kErrorInvalidParameter);
  // The service main runs on a thread of its own, as under the real dispatcher.
  std::thread worker([&] { service_main(std::move(arguments)); });
  // The dispatcher returns only after the service main has, which also keeps the captured locals
  // valid for the thread.
  worker.join();
  return {};
}

base::Result<ServiceStatusHandle, OsError> FakeServiceManager::register_service_ctrl_handler(
    std::string_view service_name, ControlHandler handler) {
  std::lock_guard lock(mutex_);
  calls_.push_back(fmt::format("RegisterServiceCtrlHandlerExW {}", service_name));
  if (auto code = scripted_failure(Operation::kRegisterServiceCtrlHandler)) return fail(*code);
  // A later registration replaces the handler. The handle value returned below is the one
  // `set_service_status` accepts.
  handler_ = std::make_shared<ControlHandler>(std::move(handler));
  return ServiceStatusHandle{1};
}

base::Result<void, OsError> FakeServiceManager::set_service_status(ServiceStatusHandle handle,
                                                                   const ServiceStatus& status) {
  std::lock_guard lock(mutex_);
  calls_.push_back(fmt::format("SetServiceStatus {}", status.current_state));
  if (auto code = scripted_failure(Operation::kSetServiceStatus)) return fail(*code);
  // A report needs both the right handle value and a registered handler. Refused reports appear in
  // the call log but not in `reports_`, so they do not wake a waiting test.
  if (handle.value != 1 || !handler_) return fail(kErrorInvalidHandle);
  if (status.current_state < kServiceStopped || status.current_state > kServicePaused) {
    return fail(kErrorInvalidData);
  }
  reports_.push_back(status);
  reports_changed_.notify_all();
  return {};
}

// Needs the mutex held and, for a service handle, an existing entry under its key. The service's
// count of open handles goes up here and down in `close_handle`; manager handles belong to no
// service and are not counted. Ids are handed out in sequence and not reused, so a closed handle
// cannot come to mean another one.
ScHandle FakeServiceManager::add_handle(Handle handle) {
  const std::uint64_t id = next_handle_++;
  if (!handle.manager) ++services_.at(handle.key).open_handles;
  handles_.emplace(id, std::move(handle));
  return ScHandle(*this, id);
}

base::Result<ScHandle, OsError> FakeServiceManager::open_sc_manager(std::uint32_t access) {
  std::lock_guard lock(mutex_);
  calls_.push_back(fmt::format("OpenSCManagerW {:#x}", access));
  if (auto code = scripted_failure(Operation::kOpenScManager)) return fail(*code);
  return add_handle(Handle{true, {}});
}

base::Result<ScHandle, OsError> FakeServiceManager::open_service(const ScHandle& manager,
                                                                 std::string_view name,
                                                                 std::uint32_t access) {
  std::lock_guard lock(mutex_);
  calls_.push_back(fmt::format("OpenServiceW {} {:#x}", name, access));
  if (auto code = scripted_failure(Operation::kOpenService)) return fail(*code);
  const auto owner = handles_.find(manager.id());
  // The owner is compared as well as the id, since another fake numbers its handles in the same
  // way and an id alone could match by chance.
  if (manager.owner() != this || owner == handles_.end() || !owner->second.manager) {
    return fail(kErrorInvalidHandle);
  }
  const std::string key = key_of(name);
  const auto found = services_.find(key);
  if (found == services_.end()) return fail(kErrorServiceDoesNotExist);
  // Once marked, a service can be reached only through handles that are already open.
  if (found->second.marked_for_delete) return fail(kErrorServiceMarkedForDelete);
  return add_handle(Handle{false, key});
}

base::Result<ScHandle, OsError> FakeServiceManager::create_service(const ScHandle& manager,
                                                                   const ServiceConfig& config,
                                                                   std::uint32_t /*access*/) {
  std::lock_guard lock(mutex_);
  calls_.push_back(fmt::format("CreateServiceW {}", config.name));
  if (auto code = scripted_failure(Operation::kCreateService)) return fail(*code);
  const auto owner = handles_.find(manager.id());
  if (manager.owner() != this || owner == handles_.end() || !owner->second.manager) {
    return fail(kErrorInvalidHandle);
  }
  if (config.name.empty()) return fail(kErrorInvalidName);
  const std::string key = key_of(config.name);
  if (const auto found = services_.find(key); found != services_.end()) {
    // A deleted service keeps its name taken until the entry is erased, and the error tells that
    // case from a name in normal use.
    return fail(found->second.marked_for_delete ? kErrorServiceMarkedForDelete : kErrorServiceExists);
  }
  services_[key].config = config;
  // The creator's handle counts as open, so deleting the service right away does not free its name
  // until this handle is closed.
  return add_handle(Handle{false, key});
}

// Needs the mutex held, and the pointer must not be used after it is released. `error` is written
// only when null is returned. A manager handle is refused here, just as a service handle is
// refused where a manager is needed.
FakeServiceManager::Service* FakeServiceManager::find_service(const ScHandle& handle, std::uint32_t& error) {
  const auto found = handles_.find(handle.id());
  if (handle.owner() != this || found == handles_.end() || found->second.manager) {
    error = kErrorInvalidHandle;
    return nullptr;
  }
  return &services_.at(found->second.key);
}

ServiceStatus FakeServiceManager::status_of(const Service& service) {
  ServiceStatus status;
  status.service_type = service.config.service_type;
  status.current_state = service.state;
  // A stop is accepted only while running; in other states no control is announced.
  status.controls_accepted = service.state == kServiceRunning ? kServiceAcceptStop : 0;
  return status;
}

base::Result<void, OsError> FakeServiceManager::start_service(const ScHandle& handle,
                                                              std::span<const std::string> arguments) {
  std::lock_guard lock(mutex_);
  std::uint32_t error = 0;
  Service* service = find_service(handle, error);
  // The service is looked up before the log entry so that the entry can name it; a bad handle is
  // logged as "?". The lookup error is returned only after the scripted failure has had its turn.
  calls_.push_back(fmt::format("StartServiceW {}", service ? service->config.name : "?"));
  if (auto code = scripted_failure(Operation::kStartService)) return fail(*code);
  if (!service) return fail(error);
  if (service->marked_for_delete) return fail(kErrorServiceMarkedForDelete);
  if (service->config.start_type == kServiceDisabled) return fail(kErrorServiceDisabled);
  if (service->state != kServiceStopped) return fail(kErrorServiceAlreadyRunning);
  // The service is running at once, without a pending state in between, so a test that needs one
  // has to add the service in that state.
  service->state = kServiceRunning;
  service->start_arguments.assign(arguments.begin(), arguments.end());
  return {};
}

base::Result<ServiceStatus, OsError> FakeServiceManager::control_service(const ScHandle& handle,
                                                                         std::uint32_t control) {
  std::lock_guard lock(mutex_);
  std::uint32_t error = 0;
  Service* service = find_service(handle, error);
  calls_.push_back(fmt::format("ControlService {} {}", service ? service->config.name : "?", control));
  if (auto code = scripted_failure(Operation::kControlService)) return fail(*code);
  if (!service) return fail(error);
  // Comes before the control is examined, so a stopped service refuses an interrogation too.
  if (service->state == kServiceStopped) return fail(kErrorServiceNotActive);
  if (control == kServiceControlStop) {
    service->state = kServiceStopped;
    // Taken before `remove_if_done`, which may erase the entry that `service` points at.
    const ServiceStatus status = status_of(*service);
    remove_if_done(key_of(service->config.name));
    return status;
  }
  if (control == kServiceControlInterrogate) return status_of(*service);
  return fail(kErrorInvalidServiceControl);
}

base::Result<void, OsError> FakeServiceManager::delete_service(const ScHandle& handle) {
  std::lock_guard lock(mutex_);
  std::uint32_t error = 0;
  Service* service = find_service(handle, error);
  calls_.push_back(fmt::format("DeleteService {}", service ? service->config.name : "?"));
  if (auto code = scripted_failure(Operation::kDeleteService)) return fail(*code);
  if (!service) return fail(error);
  if (service->marked_for_delete) return fail(kErrorServiceMarkedForDelete);
  // The entry stays, so open handles keep working. A stopped service with two open handles
  // survives the first close and is erased by the second; a running one also has to be stopped.
  service->marked_for_delete = true;
  return {};
}

// Needs the mutex held. Called after a stop and after a close, the two events that can complete
// the conditions; a missing key is ignored.
void FakeServiceManager::remove_if_done(const std::string& key) {
  const auto found = services_.find(key);
  if (found != services_.end() && found->second.marked_for_delete &&
      found->second.state == kServiceStopped && found->second.open_handles == 0) {
    services_.erase(found);
  }
}

void FakeServiceManager::close_handle(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  const auto found = handles_.find(id);
  // An unknown or already closed id is ignored, without a log entry.
  if (found == handles_.end()) return;
  // Moved out before the erase because the key is still needed below.
  const Handle handle = std::move(found->second);
  handles_.erase(found);
  if (handle.manager) {
    calls_.push_back("CloseServiceHandle manager");
    return;
  }
  Service& service = services_.at(handle.key);
  calls_.push_back(fmt::format("CloseServiceHandle {}", service.config.name));
  --service.open_handles;
  // Comes last, since it may erase the entry behind `service`; the key it gets belongs to the
  // local handle and outlives that entry.
  remove_if_done(handle.key);
}

}  // namespace manager::platform::fake
