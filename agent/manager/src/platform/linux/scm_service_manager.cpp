/*
 * Turns each service-manager request into one message on a Unix socket and one reply read back,
 * and keeps the table that maps local handle ids to connections. Opening the manager makes a
 * connection and its first entry; opening or creating a service sends a request on that connection
 * and adds an entry that shares it, with the id the manager returned. Later requests pass through
 * entry(), which checks and copies the table row, then call(), which does the exchange. The
 * table's mutex is not held during an exchange, so a slow reply delays only users of the same
 * connection.
 */
#include "manager/src/platform/linux/scm_service_manager.hpp"

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "manager/src/platform/linux/scm_wire.hpp"

namespace manager::platform {

namespace {

// mg-scm answers a start or a control within 30 s; this only guards
// against a manager that hangs.
constexpr int kReplyTimeoutSeconds = 45;

using scm_wire::service_failure;

}  // namespace

// Shared by the entries of a manager handle and of the services opened through it. Replies carry
// no request number and are matched by order alone, so `mutex` must cover a request together with
// its reply. `decoder` belongs to the stream and has to live as long as `fd`. Once `broken` is set
// it stays set: only a new open_sc_manager gives a working connection.
struct ScmServiceManager::Connection {
  UniqueFd fd;
  scm_wire::Decoder decoder;
  std::mutex mutex;
  bool broken = false;
};

std::unique_ptr<ServiceManager> make_service_manager() { return std::make_unique<ScmServiceManager>(); }

ScmServiceManager::ScmServiceManager(std::string socket_path) : socket_path_(std::move(socket_path)) {}

ScmServiceManager::~ScmServiceManager() = default;

// A path given to the constructor wins. Otherwise the environment is read at each connect, and an
// unset variable gives an empty path, on which connecting fails.
std::string ScmServiceManager::socket_path() const {
  if (!socket_path_.empty()) return socket_path_;
  const char* value = std::getenv(scm_wire::kSocketVariable);
  return value ? value : "";
}

// Ids only count up, so a closed handle's id does not come to mean a newer entry.
ScHandle ScmServiceManager::add(Entry entry) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  entries_.emplace(id, std::move(entry));
  return ScHandle(*this, id);
}

// `service` says which kind of handle the caller needs; an entry is a service's exactly when
// `remote` is set. A manager handle given to start_service thus fails with kErrorInvalidHandle.
// The result is a copy, whose shared pointer keeps the connection open even if another thread
// closes the handle during the request.
base::Result<ScmServiceManager::Entry, OsError> ScmServiceManager::entry(const ScHandle& handle,
                                                                         bool service) const {
  // Each object numbers its own handles, so an id from another object could match an unrelated
  // entry here.
  if (handle.owner() != this) return service_failure(kErrorInvalidHandle);
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(handle.id());
  if (found == entries_.end() || found->second.remote.has_value() != service) {
    return service_failure(kErrorInvalidHandle);
  }
  return found->second;
}

// Returns the fields after "ok": {"ok", "12"} gives {"12"}. {"err", "1060"} becomes error 1060 and
// leaves the connection usable, since the exchange itself was complete.
base::Result<std::vector<std::string>, OsError> ScmServiceManager::call(const Entry& entry,
                                                                        std::vector<std::string> request) {
  Connection& connection = *entry.connection;
  std::lock_guard lock(connection.mutex);
  if (connection.broken) return service_failure(kRpcCallFailed);
  // A manager that refuses the connection answers and hangs up at once, so
  // the request may fail to go out while the refusal is there to read.
  (void)scm_wire::write_message(connection.fd.get(), request);
  auto reply = scm_wire::read_message(connection.fd.get(), connection.decoder);
  if (!reply) {
    // A late reply would answer the next request: the connection is done.
    connection.broken = true;
    // A receive that runs into the socket's timeout reports EAGAIN or EWOULDBLOCK; other failures
    // mean the connection itself failed.
    return service_failure(reply.error() == EAGAIN || reply.error() == EWOULDBLOCK ? kErrorTimeout : kRpcCallFailed);
  }
  auto& fields = *reply;
  if (!fields.empty() && fields[0] == "ok") {
    fields.erase(fields.begin());
    return std::move(fields);
  }
  if (fields.size() == 2 && fields[0] == "err") {
    // An "err" with code 0 would be a failure that reads as success, so it is treated like a
    // malformed reply below.
    if (const auto code = scm_wire::parse_u32(fields[1]); code && *code != kErrorSuccess) return service_failure(*code);
  }
  connection.broken = true;
  return service_failure(kRpcCallFailed);
}

base::Result<ScHandle, OsError> ScmServiceManager::open_sc_manager(std::uint32_t access) {
  auto fd = scm_wire::connect_unix(socket_path());
  // A socket this account may not open is a manager it may not use, as the
  // manager's own refusal of another account says.
  if (!fd) return service_failure(fd.error() == EACCES || fd.error() == EPERM ? kErrorAccessDenied : kRpcServerUnavailable);
  scm_wire::set_receive_timeout(fd->get(), kReplyTimeoutSeconds);
  auto connection = std::make_shared<Connection>();
  connection->fd = std::move(*fd);
  // The entry stays out of the table until the manager has accepted the request. On a refusal, the
  // last reference goes with this local and the socket closes.
  Entry manager{std::move(connection), std::nullopt};
  auto reply = call(manager, {"manager", scm_wire::to_text(access)});
  if (!reply) return base::unexpected(reply.error());
  return add(std::move(manager));
}

base::Result<ScHandle, OsError> ScmServiceManager::open_service(const ScHandle& manager,
                                                                std::string_view name,
                                                                std::uint32_t access) {
  auto owner = entry(manager, false);
  if (!owner) return base::unexpected(owner.error());
  auto reply = call(*owner, {"open", std::string(name), scm_wire::to_text(access)});
  if (!reply) return base::unexpected(reply.error());
  // `remote` is the manager's number for the service, separate from the local id that add()
  // assigns. A reply of any shape but one number yields no handle.
  const auto remote = reply->size() == 1 ? scm_wire::parse_u64((*reply)[0]) : std::nullopt;
  if (!remote) return service_failure(kRpcCallFailed);
  return add(Entry{owner->connection, remote});
}

base::Result<ScHandle, OsError> ScmServiceManager::create_service(const ScHandle& manager,
                                                                  const ServiceConfig& config,
                                                                  std::uint32_t access) {
  auto owner = entry(manager, false);
  if (!owner) return base::unexpected(owner.error());
  // The order of these eight fields is the wire format. The service's arguments go last because
  // their number varies.
  std::vector<std::string> request{"create",
                                   config.name,
                                   config.display_name,
                                   scm_wire::to_text(config.service_type),
                                   scm_wire::to_text(config.start_type),
                                   scm_wire::to_text(config.error_control),
                                   config.binary_path,
                                   scm_wire::to_text(access)};
  request.insert(request.end(), config.arguments.begin(), config.arguments.end());
  auto reply = call(*owner, std::move(request));
  if (!reply) return base::unexpected(reply.error());
  const auto remote = reply->size() == 1 ? scm_wire::parse_u64((*reply)[0]) : std::nullopt;
  if (!remote) return service_failure(kRpcCallFailed);
  return add(Entry{owner->connection, remote});
}

base::Result<void, OsError> ScmServiceManager::start_service(const ScHandle& service,
                                                             std::span<const std::string> arguments) {
  auto target = entry(service, true);
  if (!target) return base::unexpected(target.error());
  std::vector<std::string> request{"start", scm_wire::to_text(*target->remote)};
  request.insert(request.end(), arguments.begin(), arguments.end());
  auto reply = call(*target, std::move(request));
  if (!reply) return base::unexpected(reply.error());
  return {};
}

base::Result<ScmServiceManager::ControlOutcome, OsError> ScmServiceManager::send_control(
    const ScHandle& service, std::uint32_t control) {
  auto target = entry(service, true);
  if (!target) return base::unexpected(target.error());
  auto reply = call(*target, {"control", scm_wire::to_text(*target->remote), scm_wire::to_text(control)});
  if (!reply) return base::unexpected(reply.error());
  // Eight fields are expected: the handler's answer, then seven status values. A wrong count or a
  // bad number leaves `answer` empty, which leaves `status` empty too, so one check covers both.
  const auto answer = reply->size() == 8 ? scm_wire::parse_u32((*reply)[0]) : std::nullopt;
  const auto status = answer ? scm_wire::parse_status(std::span(*reply).subspan(1)) : std::nullopt;
  if (!status) return service_failure(kRpcCallFailed);
  return ControlOutcome{*answer, *status};
}

base::Result<ServiceStatus, OsError> ScmServiceManager::control_service(const ScHandle& service,
                                                                        std::uint32_t control) {
  auto outcome = send_control(service, control);
  if (!outcome) return base::unexpected(outcome.error());
  // A handler's refusal, such as 120, becomes the error and the status is dropped; send_control
  // keeps both.
  if (outcome->answer != kErrorSuccess) return service_failure(outcome->answer);
  return outcome->status;
}

// The local entry remains after a delete, so the handle still has to be closed.
base::Result<void, OsError> ScmServiceManager::delete_service(const ScHandle& service) {
  auto target = entry(service, true);
  if (!target) return base::unexpected(target.error());
  auto reply = call(*target, {"delete", scm_wire::to_text(*target->remote)});
  if (!reply) return base::unexpected(reply.error());
  return {};
}

base::Result<std::vector<std::string>, OsError> ScmServiceManager::query_lines(const ScHandle& manager,
                                                                               std::string_view name) {
  auto owner = entry(manager, false);
  if (!owner) return base::unexpected(owner.error());
  return call(*owner, {"query", std::string(name)});
}

base::Result<std::vector<std::string>, OsError> ScmServiceManager::list_lines(const ScHandle& manager) {
  auto owner = entry(manager, false);
  if (!owner) return base::unexpected(owner.error());
  return call(*owner, {"list"});
}

void ScmServiceManager::close_handle(std::uint64_t id) {
  // Declared outside the locked block so that neither the close request, which may wait for a
  // reply, nor the release of the connection happens under mutex_. Removing the entry first makes
  // a second close of the same id do nothing.
  Entry closed;
  {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end()) return;
    closed = std::move(found->second);
    entries_.erase(found);
  }
  // A manager handle needs no request: its connection ends with its last
  // user. mg-scm also releases what a vanished connection held, so a failed
  // close loses nothing.
  if (closed.remote) (void)call(closed, {"close", scm_wire::to_text(*closed.remote)});
}

}  // namespace manager::platform
