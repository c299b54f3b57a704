#pragma once
// The device's posture: the facts a posture policy asks for (which required
// files exist, the required registry values, whether the system drive is
// encrypted, every running process with its executable's signer), measured
// on request and, by the posture task, on the policy's schedule and posted
// to the management service, which judges them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/async/awaitable.hpp"
#include "base/async/clock.hpp"
#include "base/async/component.hpp"
#include "base/async/mpsc.hpp"
#include "base/async/mutex.hpp"
#include "base/error/error.hpp"
#include "manager/src/data_model/posture.hpp"
#include "manager/src/device/device.hpp"
#include "manager/src/platform/code_signing.hpp"
#include "manager/src/platform/processes.hpp"
#include "manager/src/platform/registry.hpp"

namespace manager::clients::marrowgate {
class ApiClient;
}  // namespace manager::clients::marrowgate

namespace manager::device_posture {

// Signers of executables, remembered per path while the file stays the
// version that was verified (the same file, size, modification and status
// change times; platform/file_version.hpp): a collection verifies only
// executables that are new or changed. A signature that fails to verify is
// remembered as much as a signer, so a planted file costs one verification
// per version, not one per collection. Entries of executables that no longer
// run are dropped after each collection. Thread-safe; the verifications
// themselves run outside the lock.
class SignatureCache {
 public:
  explicit SignatureCache(std::shared_ptr<const platform::SignatureVerifier> verifier);

  // The signer of the executable at `path`, read from `image` (the name that
  // opens the file a process runs, platform/processes.hpp) unless that is
  // empty. Blocks (a file status, maybe a verification, which `stop` cuts
  // short). Only findings are remembered (SignatureError::is_finding): not a
  // file that did not read, nor a verification that was stopped.
  base::Result<platform::CodeSigner, platform::SignatureError> signer(const std::string& path,
                                                                      const std::string& image = {},
                                                                      std::stop_token stop = {});
  // A collection ended: the verifier may let go of what it keeps for
  // verifications (its anchors).
  void release() const;
  // Forgets every path not in `paths`.
  void keep_only(const std::unordered_set<std::string>& paths);
  std::size_t size() const;

 private:
  struct Entry;
  std::shared_ptr<const platform::SignatureVerifier> verifier_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const Entry>> entries_;
};

// The blocking pool as the posture uses it: one collection's blocking work
// at a time, whichever asked (the posture task of any tenancy, a connect or
// teleport request), so that files that are slow to check hold one thread of
// the pool at most and the rest of the agent keeps the others.
using PostureLane = std::shared_ptr<base::async::Mutex<>>;

// What a collection reads. Shared: several collections (the posture task,
// a connect request) may run at once.
struct PostureSources {
  device::WmiAccess wmi;
  std::shared_ptr<const platform::Registry> registry;
  std::shared_ptr<const platform::ProcessList> processes;
  std::shared_ptr<SignatureCache> signatures;
  // WINDIR, which names the system drive.
  std::optional<std::string> windir;
  // The clock of a collection's time limit; must outlive the collections.
  base::async::Clock& clock;
  // Shared by every copy of these sources.
  PostureLane lane = std::make_shared<base::async::Mutex<>>();
};

// A field-by-field copy.
data_model::DevicePosturePolicy clone_posture_policy(const data_model::DevicePosturePolicy& policy);

// Measures the policy's facts. Never fails: a fact that cannot be read is a
// missing entry, false or an empty text. Full-disk encryption comes first
// (from its WMI worker thread); the file tests, registry reads, process
// list and signature checks then run on the blocking pool. The process list
// holds every process with a known executable (no filter, no
// de-duplication) and only when `process_requirements` is not empty.
// A collection ends within its time limit (30 s on `sources.clock`, the
// wait for the lane included): then with a WARN, the facts measured so far,
// and every listed process whose signature was not verified yet without a
// signer. A collection that ends so, or is aborted, stops its blocking work:
// a verification stops reading at its next chunk, and nothing further is
// measured.
base::async::Awaitable<data_model::Posture> collect_posture(data_model::DevicePosturePolicy policy,
                                                            PostureSources sources);

// "<n>m" (minutes) or "<n>h" (hours), n decimal with an optional "+": the
// period in seconds. Nothing for anything else, for a period of zero (a
// timer cannot run with it) and for one beyond 64 bits.
std::optional<std::uint64_t> parse_schedule_interval(std::string_view schedule);

// The management service as the posture task uses it.
class PostureReporter {
 public:
  virtual ~PostureReporter() = default;
  // The signed-in user's name; nothing without a session.
  virtual base::async::Awaitable<std::optional<std::string>> user_name() = 0;
  // Posts the posture; the error's message is the display text.
  virtual base::async::Awaitable<base::Result<void>> post(data_model::Posture posture) = 0;
};

// Through a tenancy's client (its own clone).
std::unique_ptr<PostureReporter> api_posture_reporter(clients::marrowgate::ApiClient client);

// Asks a posture task to end.
struct PostureStop {};

// The posture task's body: with a schedule, reports at once and then once
// per period (a pass that overruns the period delays the next tick instead
// of bunching ticks); a failed post is logged and the next one follows a
// period later. Without a schedule it ends at once, silently. Otherwise it
// runs until `stop` says so (a message, or every sender gone), which it
// heeds while it waits for the next tick, or until aborted. `clock` must
// outlive the runtime.
base::async::Awaitable<void> posture_check_loop(data_model::DevicePosturePolicy policy,
                                                std::unique_ptr<PostureReporter> reporter, PostureSources sources,
                                                base::async::ClockRef clock,
                                                base::async::mpsc::Receiver<PostureStop> stop);

// The owner of a tenancy's posture task. Move-only; the task takes no
// commands, so there is no handle. A newer policy replaces the owner, and
// the tenancy's end ends it, by `abort`; destroying it aborts the task too,
// without waiting for it.
class PostureCheck {
 public:
  PostureCheck(base::async::ComponentTasks tasks, base::async::mpsc::Sender<PostureStop> stop);
  PostureCheck(PostureCheck&&) noexcept = default;
  PostureCheck& operator=(PostureCheck&&) noexcept = default;

  // Asks the task to end at its next wait for a tick (a pass in flight
  // finishes first) and waits for it; whatever still runs at `deadline` is
  // aborted. The task changes nothing in the system: nothing to undo.
  base::async::Awaitable<void> stop(base::async::Deadline deadline);

  // Ends the task at its current wait, dropping a pass in flight (a post
  // with it), and waits until it has unwound.
  base::async::Awaitable<void> abort();

  // True while the task runs.
  bool running() const { return tasks_.running() != 0; }

 private:
  base::async::ComponentTasks tasks_;
  std::optional<base::async::mpsc::Sender<PostureStop>> stop_;
};

// Starts the posture task in the caller's log context.
PostureCheck spawn_posture_check(const base::async::Executor& executor, data_model::DevicePosturePolicy policy,
                                 std::unique_ptr<PostureReporter> reporter, PostureSources sources,
                                 base::async::Clock& clock);

// The texts of the loop's log lines: a period as the shortest
// single-precision number ("3600"), a duration as whole seconds with up to
// nine fraction digits ("3600.000512s").
std::string period_seconds_text(std::uint64_t seconds);
std::string duration_text(std::chrono::nanoseconds duration);

}  // namespace manager::device_posture
