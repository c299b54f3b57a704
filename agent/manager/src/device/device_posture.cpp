#include "manager/src/device/device_posture.hpp"

#include <charconv>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/async/timer.hpp"
#include "base/codec/diagnostic.hpp"
#include "base/log/log.hpp"
#include "manager/src/clients/marrowgate/api_client.hpp"
#include "manager/src/device/device_registry.hpp"
#include "manager/src/platform/file_version.hpp"

namespace manager::device_posture {

namespace {

constexpr std::string_view kLogTarget = "manager::device_posture";

// How long one collection may take. Past it the collection gives what it
// has: processes whose signature was not verified by then are reported
// without a signer, and whatever still blocks is left to finish alone.
constexpr std::chrono::seconds kCollectionTimeLimit{30};

// The longest period a timer on the steady clock can wait without its
// deadline overflowing: about 146 years.
constexpr std::uint64_t kMaxPeriodSeconds =
    static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(base::async::Clock::Duration::max())
                                   .count()) /
    2;

class ApiPostureReporter final : public PostureReporter {
 public:
  explicit ApiPostureReporter(clients::marrowgate::ApiClient client) : client_(std::move(client)) {}

  base::async::Awaitable<std::optional<std::string>> user_name() override { return client_.api_user_name(); }

  base::async::Awaitable<base::Result<void>> post(data_model::Posture posture) override {
    auto posted = co_await client_.post_posture(std::move(posture));
    if (!posted) co_return base::fail(posted.error().message());
    co_return base::Result<void>{};
  }

 private:
  clients::marrowgate::ApiClient client_;
};

// One collection's blocking part, shared between the collection and the
// blocking-pool job that measures, which may outlive the collection when the
// time limit ends it: each measurement lands here as soon as it is made.
struct Measurement {
  Measurement(data_model::DevicePosturePolicy p, PostureSources s, data_model::Posture measured)
      : policy(std::move(p)), sources(std::move(s)), posture(std::move(measured)) {}

  const data_model::DevicePosturePolicy policy;
  const PostureSources sources;
  std::mutex mutex;
  data_model::Posture posture;  // guarded by `mutex`
  // Requested when the collection is abandoned.
  std::stop_source abandoned;

  bool is_abandoned() const { return abandoned.stop_requested(); }
  // What is measured so far; the job stops at its next step, a verification
  // in progress at its next chunk.
  data_model::Posture abandon() {
    std::lock_guard lock(mutex);
    abandoned.request_stop();
    return posture;
  }
  data_model::Posture take() {
    std::lock_guard lock(mutex);
    return std::move(posture);
  }
};

// The running processes and their signers.
void measure_processes(Measurement& m) {
  const PostureSources& sources = m.sources;

  auto processes = sources.processes->snapshot();
  if (!processes) {
    MG_WARN("Unable to list the running processes: {}", processes.error().message());
    return;
  }
  // Listed first without signers, so that a collection ended by its time
  // limit still reports every process.
  std::vector<const platform::ProcessInfo*> listed;
  {
    std::lock_guard lock(m.mutex);
    for (const platform::ProcessInfo& process : *processes) {
      if (process.executable.empty()) continue;
      m.posture.processes.push_back(data_model::ProcessModel{process.executable, {}, {}});
      listed.push_back(&process);
    }
  }
  std::unordered_set<std::string> running;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (m.is_abandoned()) return;
    const platform::ProcessInfo& process = *listed[i];
    auto signer = sources.signatures->signer(process.executable, process.image, m.abandoned.get_token());
    running.insert(process.executable);
    if (!signer) continue;
    std::lock_guard lock(m.mutex);
    m.posture.processes[i].publisher = signer->common_name.value_or("");
    m.posture.processes[i].hash = std::move(signer->thumbprint);
  }
  sources.signatures->keep_only(running);
}

// Files, registry and processes: blocking work, in the policy's order.
void measure_blocking(Measurement& m) {
  const data_model::DevicePosturePolicy& policy = m.policy;
  const PostureSources& sources = m.sources;
  std::vector<std::string> files;
  // A required file may lie in an account's folders, on a file system the
  // account serves: nothing is asked of one.
  for (const std::string& file : policy.file_requirements) {
    if (platform::file_present(file)) files.push_back(file);
  }
  std::map<std::string, std::string> registry;
  device::read_registry_requirements(*sources.registry, policy.registry_key_requirements, registry);
  {
    std::lock_guard lock(m.mutex);
    m.posture.files = std::move(files);
    m.posture.registry = std::move(registry);
  }
  if (policy.process_requirements.empty() || m.is_abandoned()) return;
  measure_processes(m);
  // Ended or abandoned, the collection verifies nothing more: what the
  // verifier keeps for verifications need not wait for the next one.
  sources.signatures->release();
}

// Takes the lane first: a job waiting for it holds no thread. It keeps the
// lane until its blocking work has returned, which an abandoned collection
// makes prompt.
base::async::Awaitable<void> measure(std::shared_ptr<Measurement> m) {
  const PostureLane lane = m->sources.lane;
  const auto turn = co_await lane->lock();
  if (m->is_abandoned()) co_return;
  co_await base::async::spawn_blocking([m] { measure_blocking(*m); });
}

// Abandons the measurement when the collection ends, however it ends (an
// abort of the collection included), so that its job never runs on alone.
class AbandonOnExit {
 public:
  explicit AbandonOnExit(std::shared_ptr<Measurement> m) : m_(std::move(m)) {}
  AbandonOnExit(const AbandonOnExit&) = delete;
  AbandonOnExit& operator=(const AbandonOnExit&) = delete;
  ~AbandonOnExit() { m_->abandoned.request_stop(); }

 private:
  std::shared_ptr<Measurement> m_;
};

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by the posture loop, which owns all four
base::async::Awaitable<void> report(const data_model::DevicePosturePolicy& policy, PostureReporter& reporter,
                                    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by the posture loop, which owns all four
                                    const PostureSources& sources, const std::string& user) {
  data_model::Posture posture = co_await collect_posture(policy, sources);
  MG_DEBUG("Current posture for {}: {}", user, base::codec::diagnostic(posture));
  auto posted = co_await reporter.post(std::move(posture));
  if (posted) {
    MG_DEBUG("Successfully updated posture");
  } else {
    MG_WARN("Error sending posture: {}", posted.error().message());
  }
}

// The posture loop's ticks: the first is due at once (and taken by the
// immediate report), each next one a period after the previous; a tick
// reached late restarts the period from that moment, so missed ticks are
// delayed, never bunched or caught up.
class TickSchedule {
 public:
  TickSchedule(base::async::Clock& clock, base::async::Clock::Duration period)
      : clock_(clock), period_(period), next_(clock.now() + period) {}

  // Waits for the next tick; true when `stop` said to end first.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by the posture loop, which owns the receiver
  base::async::Awaitable<bool> stopped_before_tick(base::async::mpsc::Receiver<PostureStop>& stop) {
    const base::async::Clock::Instant due = next_;
    // A stop that races the tick is never lost: a closed channel stays closed.
    auto stopped = co_await base::async::timeout(clock_, due - clock_.now(), stop.recv());
    if (stopped) co_return true;
    const base::async::Clock::Instant now = clock_.now();
    next_ = now - due > kLateTick ? now + period_ : due + period_;
    co_return false;
  }

 private:
  // A tick reached later than this counts as missed.
  static constexpr base::async::Clock::Duration kLateTick = std::chrono::milliseconds(5);

  base::async::Clock& clock_;
  base::async::Clock::Duration period_;
  base::async::Clock::Instant next_;
};

}  // namespace

struct SignatureCache::Entry {
  platform::FileVersion version;
  base::Result<platform::CodeSigner, platform::SignatureError> signer;
};

SignatureCache::SignatureCache(std::shared_ptr<const platform::SignatureVerifier> verifier)
    : verifier_(std::move(verifier)) {}

base::Result<platform::CodeSigner, platform::SignatureError> SignatureCache::signer(const std::string& path,
                                                                                   const std::string& image,
                                                                                   std::stop_token stop) {
  const std::string& opened = image.empty() ? path : image;
  const std::optional<platform::FileVersion> version = platform::file_version(opened);
  if (version) {
    std::lock_guard lock(mutex_);
    if (auto found = entries_.find(path); found != entries_.end() && found->second->version == *version) {
      return found->second->signer;
    }
  }
  auto signer = verifier_->signer(opened, std::move(stop));
  const bool finding = signer || signer.error().is_finding();
  // A file that changed during the verification is verified again next time.
  if (version && finding && platform::file_version(opened) == version) {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(path, std::make_shared<const Entry>(Entry{*version, signer}));
  }
  return signer;
}

void SignatureCache::release() const { verifier_->release(); }

void SignatureCache::keep_only(const std::unordered_set<std::string>& paths) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& entry) { return !paths.contains(entry.first); });
}

std::size_t SignatureCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

data_model::DevicePosturePolicy clone_posture_policy(const data_model::DevicePosturePolicy& policy) {
  return data_model::DevicePosturePolicy{policy.schedule, policy.disk_encryption_requirements,
                                         policy.registry_key_requirements, policy.file_requirements,
                                         policy.process_requirements};
}

base::async::Awaitable<data_model::Posture> collect_posture(data_model::DevicePosturePolicy policy,
                                                            PostureSources sources) {
  data_model::Posture posture;
  posture.full_disk_encryption = co_await device::full_disk_encryption(sources.wmi, sources.windir);
  base::async::Clock& clock = sources.clock;
  auto m = std::make_shared<Measurement>(std::move(policy), std::move(sources), std::move(posture));
  const AbandonOnExit abandon_on_exit(m);
  auto job = base::async::spawn(co_await base::async::current_executor(), "posture measurement", measure(m));
  auto done = co_await base::async::timeout(clock, kCollectionTimeLimit, job.join());
  if (!done) {
    MG_WARN("Posture collection took longer than {} s; reporting what was measured by then",
            kCollectionTimeLimit.count());
    co_return m->abandon();
  }
  co_return m->take();
}

std::optional<std::uint64_t> parse_schedule_interval(std::string_view schedule) {
  if (schedule.empty()) return std::nullopt;
  std::uint64_t unit = 0;
  if (schedule.back() == 'm') {
    unit = 60;
  } else if (schedule.back() == 'h') {
    unit = 3600;
  } else {
    return std::nullopt;
  }
  std::string_view digits = schedule.substr(0, schedule.size() - 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t count = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (count == 0 || count > std::numeric_limits<std::uint64_t>::max() / unit) return std::nullopt;
  return count * unit;
}

std::unique_ptr<PostureReporter> api_posture_reporter(clients::marrowgate::ApiClient client) {
  return std::make_unique<ApiPostureReporter>(std::move(client));
}

std::string period_seconds_text(std::uint64_t seconds) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(seconds),
                                       std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(seconds);
  return std::string(buffer, end);
}

std::string duration_text(std::chrono::nanoseconds duration) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  const auto fraction = (duration - seconds).count();
  if (fraction == 0) return fmt::format("{}s", seconds.count());
  std::string digits = fmt::format("{:09}", fraction);
  while (digits.back() == '0') digits.pop_back();
  return fmt::format("{}.{}s", seconds.count(), digits);
}

base::async::Awaitable<void> posture_check_loop(data_model::DevicePosturePolicy policy,
                                                std::unique_ptr<PostureReporter> reporter, PostureSources sources,
                                                base::async::ClockRef clock,
                                                base::async::mpsc::Receiver<PostureStop> stop) {
  const std::optional<std::uint64_t> seconds = parse_schedule_interval(policy.schedule);
  if (!seconds) co_return;
  const std::uint64_t period = std::min(*seconds, kMaxPeriodSeconds);
  const std::chrono::seconds period_duration(static_cast<std::chrono::seconds::rep>(period));
  TickSchedule schedule(clock, period_duration);

  // A new policy is reported at once (the server learns the facts it asks
  // for without waiting a whole period), then once per period.
  std::string user = (co_await reporter->user_name()).value_or("");
  co_await report(policy, *reporter, sources, user);
  for (;;) {
    user = (co_await reporter->user_name()).value_or("");
    const auto started = clock->wall_now();
    MG_INFO("Next posture check for {} in {}s", user, period_seconds_text(period));
    if (co_await schedule.stopped_before_tick(stop)) co_return;
    const auto waited = clock->wall_now() - started;
    const std::string measured = waited >= waited.zero()
                                     ? "Ok(" + duration_text(waited) + ")"
                                     : "Err(clock went backwards by " + duration_text(-waited) + ")";
    MG_INFO("Updating posture after {}/{}", duration_text(period_duration), measured);
    co_await report(policy, *reporter, sources, user);
  }
}

PostureCheck::PostureCheck(base::async::ComponentTasks tasks, base::async::mpsc::Sender<PostureStop> stop)
    : tasks_(std::move(tasks)), stop_(std::move(stop)) {}

base::async::Awaitable<void> PostureCheck::stop(base::async::Deadline deadline) {
  stop_.reset();  // the task sees its stop channel closed
  co_await tasks_.finish(deadline);
}

base::async::Awaitable<void> PostureCheck::abort() {
  stop_.reset();
  co_await tasks_.abort();
}

PostureCheck spawn_posture_check(const base::async::Executor& executor, data_model::DevicePosturePolicy policy,
                                 std::unique_ptr<PostureReporter> reporter, PostureSources sources,
                                 base::async::Clock& clock) {
  auto [stop_sender, stop_receiver] = base::async::mpsc::channel<PostureStop>(1);
  base::async::ComponentTasks tasks(executor, clock, "posture check");
  tasks.spawn("posture_check_loop", posture_check_loop(std::move(policy), std::move(reporter), std::move(sources),
                                                       clock, std::move(stop_receiver)));
  return PostureCheck(std::move(tasks), std::move(stop_sender));
}

}  // namespace manager::device_posture
