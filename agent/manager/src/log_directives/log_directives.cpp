#include "manager/src/log_directives/log_directives.hpp"

#include <string>
#include <string_view>

#include "base/http/log_target.hpp"

namespace manager {

namespace {
// The probe's DNS wire protocol (queries and answers).
constexpr std::string_view kDnsProtocolTarget = "pinginator::dns::proto";
// The WMI stand-in's connection layer.
constexpr std::string_view kWmiConnectionTarget = "manager::platform::wmi::connection";
// The rtnetlink protocol code.
constexpr std::string_view kNetlinkTarget = "manager::platform::netlink";
}  // namespace

std::vector<base::log::Directive> library_log_directives() {
  std::vector<base::log::Directive> directives;
  for (const std::string_view target :
       {base::http::kCurlLogTarget, kDnsProtocolTarget, kWmiConnectionTarget, kNetlinkTarget}) {
    directives.push_back({std::string(target), base::log::Level::Info});
  }
  return directives;
}

}  // namespace manager
