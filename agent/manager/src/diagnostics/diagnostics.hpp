#pragma once
// The diagnostics package: one ZIP archive for the management service with
// the agent's own files from one folder, the Application events and the
// logon and logoff events of the last 24 hours, the tray log of the
// tenancy's user, the configuration in effect (secrets redacted), the
// installed software and the routing table. Entries in this order:
//   every entry of the source folder (files, and sub-folders as empty
//   directory entries; never the database, its key file or the previous
//   version's token file), "application.xml", "security.xml",
//   "agent-tray.log" (with a user name and both exports written: its last
//   kTrayLogTail bytes at most, as its user decides how large it is),
//   "agent.toml", "installed-software.json", "routing-table.txt".
//
// Everything is made in a private folder (0700) of the temporary folder,
// every file created new (never through a link someone placed) and owner-
// only. The staging files are removed once packed; the archive is removed
// with its folder when the package is discarded, after the upload or on
// failure.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/awaitable.hpp"
#include "base/async/clock.hpp"
#include "base/codec/random.hpp"
#include "base/error/error.hpp"
#include "base/error/required.hpp"
#include "manager/src/diagnostics/diagnostics_events.hpp"
#include "manager/src/platform/event_export.hpp"
#include "manager/src/platform/package_files.hpp"
#include "manager/src/platform/registry.hpp"
#include "manager/src/platform/ip_helper.hpp"
#include "manager/src/config/runtime_config.hpp"

namespace manager::diagnostics {

// The most of an account's tray log a package takes, from its end: the
// account may make the file as large as it likes (a sparse one costs it no
// disk), and the latest lines are the ones wanted.
inline constexpr std::uint64_t kTrayLogTail = std::uint64_t{16} << 20;

using EventExporter = std::function<base::async::Awaitable<base::Result<void, platform::OsError>>(
    ExportOutput&, platform::EventSubscription, base::async::Clock&)>;

// Where a package's parts come from.
struct DiagnosticsSources {
  base::Required<std::shared_ptr<platform::EventExportSource>> events;
  base::Required<std::shared_ptr<const platform::Registry>> registry;
  // The routing table.
  base::Required<std::shared_ptr<platform::IpHelper>> ip_helper;
  // The quiet end of the exports, the entries' time. Must outlive the call.
  base::async::ClockRef clock;
  // The archive's name. Must outlive the call.
  base::Ref<base::codec::RandomSource> random;
  // Where the package's private folder is made.
  base::Required<std::filesystem::path> temp_root;
  // Where an account's tray log lies: `platform::tray_log_file` for the
  // machine's accounts.
  base::Required<std::function<std::optional<platform::UserFile>(std::string_view)>> tray_log;
  EventExporter export_events = export_event_log_xml;
};

// A finished archive in its private folder; both are removed when the
// package is discarded or destroyed.
class DiagnosticsPackage {
 public:
  DiagnosticsPackage(platform::PrivateTempDir folder, std::filesystem::path archive);
  DiagnosticsPackage(DiagnosticsPackage&&) noexcept = default;
  DiagnosticsPackage& operator=(DiagnosticsPackage&&) noexcept = default;

  // "<uuid>.zip".
  const std::filesystem::path& archive() const { return archive_; }
  // Removes the archive and its folder on the blocking pool.
  base::async::Awaitable<void> discard();

 private:
  platform::PrivateTempDir folder_;
  std::filesystem::path archive_;
};

// Builds the package from `source_dir` (`log_dir` when set, else the base
// directory). A step that only gathers (the event exports, the
// configuration, the installed software, the routing table) logs its
// failure at WARN and the package goes on; creating the archive, listing
// the source folder or packing a listed file fails the whole package.
base::async::Awaitable<base::Result<DiagnosticsPackage>> compile_diagnostics_package(
    std::optional<std::string> user_name, const RuntimeConfig& config, std::filesystem::path source_dir,
    DiagnosticsSources sources);

// Removes the folders of packages a stopped agent left in `temp_root` (a
// partial archive, staged device files); for the start, before any package
// of this run is built. The number of folders removed.
std::size_t remove_leftover_packages(const std::filesystem::path& temp_root);

// "Route { destination: 0.0.0.0, prefix: 0, gateway: Some(192.0.2.1),
// ifindex: Some(12), metric: Some(0), luid: Some(...) }".
std::string route_line(const platform::RouteEntry& route);

// Files of the source folder that never go into a package: the database
// (with its journals and the copies set aside), its key file and the
// previous version's token file.
bool kept_out_of_package(std::string_view file_name);

}  // namespace manager::diagnostics
