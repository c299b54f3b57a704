#pragma once
// The agent's start-up settings ("agent.toml" beside the executable) and what
// is derived from them: the management service's addresses, the portal host,
// the account allow list and the run-time log level.
//
// The service host loads the record once, completes it (storage path, log
// directory, reload handle) and shares one read-only copy; nothing writes it
// afterwards, so readers take no lock.

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/describe.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error/error.hpp"
#include "base/log/reload_handle.hpp"
#include "base/net/socket_mark.hpp"
#include "base/secret/secret.hpp"
#include "manager/src/data_model/log_level.hpp"

namespace manager::data_model {
struct Metadata;
}  // namespace manager::data_model

namespace manager::conn_probe {
struct ProbeSettings;
}  // namespace manager::conn_probe

namespace manager {

// Credentials of the single-user start-up login.
struct LoginAs {
  std::string username;
  base::Secret password;
  // Always present when read from "agent.toml".
  std::optional<base::Secret> one_time_code;

  friend bool operator==(const LoginAs&, const LoginAs&) = default;
};

// An IPv4 or IPv6 network in address/prefix-length form, the address as
// written (host bits are not cleared).
using IpNetwork = std::variant<boost::asio::ip::network_v4, boost::asio::ip::network_v6>;

// "10.0.0.0/8", "fd00::/8".
std::string to_string(const IpNetwork& network);

struct RuntimeConfig {
  // The twenty keys of "agent.toml", in the order of the file's serialized form.
  std::string api;
  std::string upgrade_url;
  std::optional<LoginAs> login_as;
  std::string azure_client_id;
  bool connect_immediately = true;
  std::optional<std::vector<IpNetwork>> allowed_ips_override;
  std::optional<std::vector<std::string>> allowed_users;
  std::optional<std::uint32_t> mtu;
  std::string storage_path;
  bool log_out = false;
  bool no_dns = false;
  bool single_user = false;
  std::uint64_t tunnel_threads = 1;
  bool ignore_probes = false;
  data_model::LogLevel log_filter = data_model::LogLevel::Any;
  std::optional<std::filesystem::path> log_dir;
  std::string telemetry_endpoint;
  bool telemetry_enabled = true;
  bool storage_encryption = true;
  std::uint64_t probe_timer = 30;

  // Run-time members: never read from the file nor written to its text.

  // Set by the service host once logging runs; `set_log_level` acts through it.
  std::optional<base::log::LogReloadHandle> log_reload_handle;
  // Plain "http://" and "ws://" addresses for a local test service.
  bool plain_http = false;
  // The identity platform's base address, under which its sign-in page and
  // token request live; tests point it at a server of their own.
  std::string identity_platform_url = "https://login.microsoftonline.com/common/oauth2/v2.0";
  // Makes a tenancy log each tunnel configuration it accepts ("Config:\n").
  bool log_configs = false;
  // Device metadata a tenancy sends in place of the device's own; absent by
  // default. Never changed once set, so copies of the record may share it.
  std::shared_ptr<const data_model::Metadata> metadata_override;
  // Where the agent's own connectivity checks go and whether its periodic
  // probe task runs (conn_probe.hpp); absent: the public check targets and
  // resolver. Tests point them at servers of their own.
  std::shared_ptr<const conn_probe::ProbeSettings> probe_settings;
  // The mark the agent's own sockets carry (base/net/socket_mark.hpp), so
  // that a routing rule for it can let them, and no other program's
  // traffic, past a tunnel's holds; 0 marks none.
  std::uint32_t socket_mark = base::net::kAgentSocketMark;
  // The routing table of the agent's own exemptions from a tunnel's holds,
  // which a rule for `socket_mark` leads to (wireguard/holds.hpp).
  std::uint32_t exemption_table = 77;

  // "https://" + api + "/api" ("http://" with `plain_http`).
  std::string api_base_url() const;
  // "wss://" + api + "/ws/agents/" ("ws://" with `plain_http`).
  std::string websocket_url() const;

  // The management portal's host name. The first call in the process derives
  // it from `api` (production portal host when the pattern does not apply);
  // every later call returns that same text, whatever record it is called on.
  const std::string& portal_host() const;

  // True when `allowed_users` is absent or holds `name` byte for byte; an
  // empty list allows nobody.
  bool is_user_allowed(std::string_view name) const;

  // Changes the running logging's default level; without a reload handle it
  // does nothing and succeeds. Fails with "subscriber no longer exists" when
  // the logging is gone.
  base::Result<void> set_log_level(base::log::Level level) const;
};
// Only the file's keys are described: generic code over this record (the
// reader, the TOML writer) must never touch the run-time members.
BOOST_DESCRIBE_STRUCT(RuntimeConfig, (),
                      (api, upgrade_url, login_as, azure_client_id, connect_immediately,
                       allowed_ips_override, allowed_users, mtu, storage_path, log_out, no_dns,
                       single_user, tunnel_threads, ignore_probes, log_filter, log_dir,
                       telemetry_endpoint, telemetry_enabled, storage_encryption, probe_timer))

// Every key at its default, no run-time member.
RuntimeConfig default_runtime_config();

// Why "agent.toml" was not used. The text after the loader's log prefix is
// `message()`; `kind` picks the prefix.
struct RuntimeConfigError {
  enum class Kind {
    Unreadable,    // missing, unreadable or not valid TOML
    InvalidValue,  // a key's value cannot be converted
  };
  Kind kind;
  std::string detail;

  const std::string& message() const { return detail; }
  // "Unable to parse runtime config: " or "Unable to parse runtime config.: "
  // followed by the message.
  std::string log_text() const;
};

// Converts a TOML document into the record, all or nothing: any bad value of
// a known key fails the whole document. `origin` names the file in errors.
base::Result<RuntimeConfig, RuntimeConfigError> parse_runtime_config(std::string_view toml_text,
                                                                     std::string_view origin);

// Reads and converts the file at `path`; the error tells why it was not used.
base::Result<RuntimeConfig, RuntimeConfigError> read_runtime_config(
    const std::filesystem::path& path);

// The service host's entry: logs "looking in <path>" at DEBUG, the error at
// INFO when the file is not used, and the credentials exposure warning at
// WARN; nothing means "use the defaults".
std::optional<RuntimeConfig> load_runtime_config(const std::filesystem::path& path);

// The portal host for an API host of the deployment's naming scheme, or
// nothing when `api` follows no known pattern.
std::optional<std::string> portal_host_from_api_host(std::string_view api);

// The configuration as TOML text for the diagnostics package: keys in
// declaration order, absent ones left out, the login's password and one-time
// code written as "redacted".
std::string runtime_config_to_toml(const RuntimeConfig& config);

// A warning text when the file at `path` is readable by other accounts while
// the configuration holds `login_as`; nothing otherwise (or when the file's
// permissions cannot be read). `load_runtime_config` logs it.
std::optional<std::string> credentials_exposure_warning(const std::filesystem::path& path,
                                                        const RuntimeConfig& config);

}  // namespace manager
