#pragma once
// What the agent does with the agent configuration that the management
// service pushes: the file log's level, a newer version of the agent, and the
// diagnostics and routing-policy requests of the tenancy it acts for; then it
// answers the server with an acknowledgement that says whether all of it
// worked.
//
// An upgrade downloads the installer into a new owner-only folder, accepts
// it only when it carries a valid signature by the pinned signer under the
// pinned trust anchors (both from the build or the service's own settings,
// never from the server), stops the tray application, runs the installer to
// its end and removes the folder some minutes later. Download and installer
// run under time limits; the size of the download is capped.

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/awaitable.hpp"
#include "base/async/clock.hpp"
#include "base/async/component.hpp"
#include "base/async/mutex.hpp"
#include "base/async/task.hpp"
#include "base/error/error.hpp"
#include "base/error/required.hpp"
#include "manager/src/data_model/agent_config.hpp"
#include "manager/src/data_model/mg_message.hpp"
#include "manager/src/platform/code_signing.hpp"
#include "manager/src/platform/process_control.hpp"
#include "manager/src/platform/processes.hpp"
#include "manager/src/config/runtime_config.hpp"
#include "manager/src/updates/version.hpp"

namespace manager::updates {

// ---- the upgrade ----

struct UpdateSettings {
  // The version of this agent.
  std::string current_version = "2.6.0";
  // The signer that an installer must be signed by: the SHA-256 fingerprint
  // of its certificate (hex, colons allowed), under these trust anchors
  // (PEM). Without both, no upgrade is accepted.
  std::string signer_sha256;
  std::string trust_anchors_pem;
  // Trust for the download's TLS in place of the system's (tests).
  std::optional<std::filesystem::path> download_ca_file;
  // Where the per-attempt folders are made: a folder nobody else may change
  // (walked as the base directory is; another is refused).
  std::filesystem::path temp_dir;
  // Where each of those folders is recorded, with the installer run from
  // it, so that a later start ends an installer past its limit and removes
  // the folders no installer uses: a folder of the agent's own.
  std::filesystem::path records_dir;
  // The installer's verbose log.
  std::filesystem::path upgrade_log;
  // The installer's absolute path (never looked up on PATH); its file name
  // names it in messages.
  std::string installer_program = "/usr/bin/msiexec";
  // The tray application's executable name starts with this.
  std::string tray_name_prefix = "Marrowgate Agent";
  std::size_t max_installer_size = std::size_t{1} << 30;
  std::chrono::seconds download_timeout{600};
  std::chrono::seconds installer_timeout{1800};
  // How long the installer's folder stays after it ran.
  std::chrono::seconds cleanup_delay{600};
};

// The settings of this build: the pinned signer and anchors and the
// installer's path it was built with, the system's temporary folder and
// "<base>/logs/upgrade.log".
UpdateSettings build_update_settings();

// The tenancy an agent configuration is applied for.
struct AgentConfigTarget {
  // Queues Diagnostics (an ended tenancy logs its ERROR line).
  std::function<base::async::Awaitable<void>()> request_diagnostics;
  // Queues InvalidatePBRs (an ended tenancy is ignored).
  std::function<base::async::Awaitable<void>()> invalidate_pbrs;
};
// The first tenancy, none when there is none.
using FirstTenancy = std::function<base::async::Awaitable<std::optional<AgentConfigTarget>>()>;

// Sends one payload to the management service (see the server channel's hook).
using SendPayload = std::function<base::async::Awaitable<base::Result<void>>(data_model::MgPayload payload)>;

struct UpdaterDeps {
  base::async::ClockRef clock;
  // The upgrade's host, and the log level an agent configuration sets.
  base::Required<std::shared_ptr<const RuntimeConfig>> runtime_config;
  base::Required<FirstTenancy> first_tenancy;
  // The tray application is found among these processes and ended before
  // the installer runs.
  base::Required<std::shared_ptr<const platform::ProcessList>> processes;
  base::Required<std::shared_ptr<const platform::ProcessControl>> process_control;
  // Checks the installer's signature under the pinned trust anchors; null
  // (the anchors could not be read): no installer is accepted.
  std::shared_ptr<const platform::SignatureVerifier> verifier = {};
};

// The updater is a component (base/async/component.hpp) without a handle:
// its one task removes each installer's folder after the delay.
// Destroying it aborts the task, leaving the folders still waiting in place.
class Updater {
 public:
  Updater(base::async::Executor executor, UpdateSettings settings, UpdaterDeps deps);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Handles one record: INFO "Server published agent config: ...", then,
  // for the first tenancy, the log level, the version decision, the
  // diagnostics and routing-policy requests, the upgrade (one at a time),
  // and the acknowledgement, which follows the upgrade's outcome. An upgrade
  // may take many minutes: the server channel runs this off its dispatch.
  base::async::Awaitable<void> handle_agent_config(AgentConfig config, SendPayload send);

  // The version decision and, for a higher version, the whole upgrade,
  // awaited here (the installer's folder is removed later, in the
  // background).
  base::async::Awaitable<base::Result<void>> process_upgrade_request(AgentConfig config);

  // Ends the folder removals still waiting for their delay and leaves those
  // folders in place: the installer that replaces the agent stops it and
  // may still read them. The task takes no command: it is aborted at its
  // current wait. Nothing in the system to undo. A second call returns at
  // once.
  base::async::Awaitable<void> stop(base::async::Deadline deadline);

  // Number of the updater's tasks not ended.
  std::size_t running() const { return tasks_.running(); }

  // The state the updater's tasks share.
  struct Shared;

 private:
  base::async::ComponentTasks tasks_;
  std::shared_ptr<Shared> shared_;
  bool stopped_ = false;
};

// ---- the pieces of an upgrade ----

// The tray application's process: the first whose executable's name starts
// with `prefix` is killed; "Unable to find tray process" when none does.
base::Result<void> kill_tray_app(const platform::ProcessList& processes, const platform::ProcessControl& control,
                                 std::string_view prefix);

// The name an installer downloaded from `final_url` is saved under: the
// URL's last path segment, "installer.bin" when that is empty or is not a
// plain file name.
std::string installer_file_name(std::string_view final_url);

}  // namespace manager::updates
