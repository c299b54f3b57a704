/*
 * Reads the host name once per process and serves the stored result afterwards; a failed read is
 * logged and not retried.
 */
#include "manager/src/host_name/device_hostname.hpp"

#include "base/log/log.hpp"
#include "manager/src/platform/host_name.hpp"

namespace manager {
namespace {

constexpr std::string_view kLogTarget = "manager::platform_impl::platform::device";

}  // namespace

const std::string& HostNameCell::get() {
  std::call_once(once_, [this] {
    auto name = source_();
    if (name) {
      name_ = std::move(*name);
    } else {
      MG_WARN("failed to read hostname: {}", name.error().code);
    }
  });
  return name_;
}

std::string device_hostname() {
  // Never destroyed, so calls made during process exit still find a live cell.
  [[clang::no_destroy]] static HostNameCell cell(platform::host_name);
  return cell.get();
}

}  // namespace manager
