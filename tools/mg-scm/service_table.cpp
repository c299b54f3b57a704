/*
 * Keeps service records under a case-folded form of their names and renders them as text lines for
 * queries and listings. Adding, finding and removing all go through the same folding, so they
 * agree on the key. A record marked for deletion stays findable until its handles, process and
 * state allow it to go.
 */
#include "service_table.hpp"

#include <fmt/format.h>

#include <utility>

namespace mg_scm {

namespace {

using namespace manager::platform;
namespace wire = manager::platform::scm_wire;

constexpr std::size_t kMaxNameLength = 256;

// Folds ASCII letters only, whatever the locale: "MyDrv" and "mydrv" share the key "mydrv", while
// other bytes pass through unchanged.
std::string key_of(std::string_view name) {
  std::string key(name);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

std::string status_line(const ServiceStatus& s) {
  return fmt::format("status type=0x{:02x} state={} accepts=0x{:02x} win32={} specific={} checkpoint={} wait={}",
                     s.service_type, s.current_state, s.controls_accepted, s.win32_exit_code,
                     s.service_specific_exit_code, s.check_point, s.wait_hint);
}

// "-" keeps a missing exit code distinct from a real 0.
std::string exit_text(const Service& service) {
  return service.exit_code ? std::to_string(*service.exit_code) : "-";
}

}  // namespace

// Length counts bytes, so 256 passes and 257 fails. NUL needs its own search because it would end
// the literal holding the slashes.
bool valid_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxNameLength && name.find_first_of("/\\") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

ServicePtr ServiceTable::find(std::string_view name) const {
  const auto found = services_.find(key_of(name));
  return found == services_.end() ? nullptr : found->second;
}

void ServiceTable::add(ServicePtr service) {
  std::string key = key_of(service->name);
  services_.emplace(std::move(key), std::move(service));
}

// Does nothing while one condition is unmet, so it has to be called again after whichever change
// comes last.
void ServiceTable::remove_if_done(const ServicePtr& service) {
  if (!service->marked || service->handles > 0 || service->process_alive() || service->state() != kServiceStopped) {
    return;
  }
  const auto found = services_.find(key_of(service->name));
  // Comparing pointers spares a different record held under the same name.
  if (found != services_.end() && found->second == service) services_.erase(found);
}

bool ServiceTable::any_process() const {
  for (const auto& [key, service] : services_) {
    if (service->process_alive()) return true;
  }
  return false;
}

wire::Message ServiceTable::query_lines(const Service& service) {
  wire::Message lines{fmt::format("state={} exit={}", service_state_name(service.state()), exit_text(service))};
  for (const auto& report : service.reports) lines.push_back(status_line(report));
  return lines;
}

wire::Message ServiceTable::list_lines() const {
  wire::Message lines;
  for (const auto& [key, service] : services_) {
    lines.push_back(fmt::format("{}\tstate={} exit={} type=0x{:02x} pid={} marked_for_delete={}", service->name,
                                service_state_name(service->state()), exit_text(*service), service->type,
                                service->process_alive() ? std::to_string(service->pid) : "-",
                                service->marked ? "yes" : "no"));
  }
  return lines;
}

}  // namespace mg_scm
