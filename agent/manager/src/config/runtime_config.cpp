/*
 * Supplies the default agent settings and derives addresses and answers from a loaded record. The
 * service's HTTP and WebSocket addresses are rebuilt from the API host on each call, while the
 * portal host is computed once per process and then shared. That computation tries an exact
 * staging match, then the numbered regional pattern, and falls back to the production portal. The
 * other methods check an account name against the allow list and pass a log level to the reload
 * handle.
 */
#include "manager/src/config/runtime_config.hpp"

#include <algorithm>
#include <array>

namespace manager {
namespace {

// The deployment's own hosts and identifiers.
constexpr std::string_view kDefaultApi = "api.marrowgate.net";
constexpr std::string_view kDefaultUpgradeUrl = "downloads.marrowgate.net";
constexpr std::string_view kDefaultAzureClientId = "5d87287a-2e26-4b29-8cd8-2e15b77afdf8";
constexpr std::string_view kDefaultTelemetryEndpoint =
    "https://telemetry.marrowgate.net/telemetry/agent/";
constexpr std::string_view kDefaultStoragePath = "C:\\Windows\\Temp\\";

constexpr std::string_view kStagingApiHost = "staging-api.marrowgate.dev";
constexpr std::string_view kStagingPortalHost = "staging-portal.marrowgate.dev";
constexpr std::string_view kProductionPortalHost = "portal.marrowgate.net";
// Regional API hosts are "m<N>-api.<rest>"; their portal is "portal-<N in words>.<rest>".
constexpr char kApiPatternLetter = 'm';
constexpr std::string_view kApiPatternInfix = "-api.";
constexpr std::string_view kPortalPrefix = "portal-";
// Indexed by digit minus one; the array's size is also the highest regional number accepted.
constexpr std::array<std::string_view, 5> kNumberWords = {"one", "two", "three", "four", "five"};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string to_string(const IpNetwork& network) {
  return std::visit([](const auto& n) { return n.to_string(); }, network);
}

RuntimeConfig default_runtime_config() {
  // Keys not assigned below keep the initializers of the struct, so a default may live in either
  // place.
  RuntimeConfig config;
  config.api = kDefaultApi;
  config.upgrade_url = kDefaultUpgradeUrl;
  config.azure_client_id = kDefaultAzureClientId;
  config.storage_path = kDefaultStoragePath;
  config.telemetry_endpoint = kDefaultTelemetryEndpoint;
  return config;
}

std::string RuntimeConfig::api_base_url() const {
  return (plain_http ? "http://" : "https://") + api + "/api";
}

std::string RuntimeConfig::websocket_url() const {
  return (plain_http ? "ws://" : "wss://") + api + "/ws/agents/";
}

std::optional<std::string> portal_host_from_api_host(std::string_view api) {
  if (api == kStagingApiHost) return std::string(kStagingPortalHost);
  // Leftmost occurrence of letter, digit, infix and a non-empty rest that runs
  // to the end of the text without a line break.
  const std::size_t head = 2 + kApiPatternInfix.size();
  // The strict bound leaves at least one character for the rest and keeps both lookups in range.
  // The match may start anywhere and what precedes it is dropped: "xm2-api.example.org" matches at
  // 1 and gives "portal-two.example.org".
  for (std::size_t i = 0; i + head < api.size(); ++i) {
    if (api[i] != kApiPatternLetter || !is_ascii_digit(api[i + 1]) ||
        api.substr(i + 2, kApiPatternInfix.size()) != kApiPatternInfix) {
      continue;
    }
    const std::string_view rest = api.substr(i + head);
    if (rest.find('\n') != std::string_view::npos) continue;
    const int n = api[i + 1] - '0';
    // An unsupported digit ends the search instead of trying a later match: "m7-api.example.org"
    // yields nothing, so portal_host falls back to production.
    if (n < 1 || n > static_cast<int>(kNumberWords.size())) return std::nullopt;
    std::string host(kPortalPrefix);
    host += kNumberWords[n - 1];
    host += '.';
    host += rest;
    return host;
  }
  return std::nullopt;
}

const std::string& RuntimeConfig::portal_host() const {
  // A function-local static: concurrent first calls wait while one computes.
  static const std::string cell =
      portal_host_from_api_host(api).value_or(std::string(kProductionPortalHost));
  return cell;
}

bool RuntimeConfig::is_user_allowed(std::string_view name) const {
  if (!allowed_users) return true;
  return std::ranges::find(*allowed_users, name) != allowed_users->end();
}

base::Result<void> RuntimeConfig::set_log_level(base::log::Level level) const {
  if (!log_reload_handle) return {};
  return log_reload_handle->set_default_level(level);
}

}  // namespace manager
