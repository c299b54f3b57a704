#include "manager/src/updates/updates.hpp"

#include <cctype>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/describe/enum_to_string.hpp>
#include <fmt/format.h>

#include "base/async/mpsc.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/async/timer.hpp"
#include "base/codec/diagnostic.hpp"
#include "base/codec/random.hpp"
#include "base/http/client.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "manager/src/platform/package_files.hpp"
#include "manager/src/platform/private_files.hpp"
#include "manager/src/platform/trusted_folders.hpp"

namespace manager::updates {

namespace {

constexpr std::string_view kLogTarget = "manager::updates";
// What the server has always been sent for a record that was applied.
constexpr std::string_view kAckMessage = "this success is fake";

// ---- the update folder ----

// What a later start needs to know of an update folder: the folder, and the
// installer run from it (pid 0: none started), with the wall time past which
// it is ended. Kept in the agent's own folder, one file per update folder,
// named like it.
struct FolderRecord {
  std::string folder;
  std::uint32_t installer_pid = 0;
  std::uint64_t installer_start_time = 0;
  std::string installer_boot_id;
  std::int64_t installer_deadline = 0;  // seconds since the Unix epoch
};
BOOST_DESCRIBE_STRUCT(FolderRecord, (),
                      (folder, installer_pid, installer_start_time, installer_boot_id, installer_deadline))

std::optional<platform::ProcessStamp> installer_of(const FolderRecord& record) {
  if (record.installer_pid == 0) return std::nullopt;
  return platform::ProcessStamp{.pid = record.installer_pid,
                                .start_time = record.installer_start_time,
                                .boot_id = record.installer_boot_id};
}

// The folder of the records, reached through folders nobody else may
// change, created when `create` asks for it; the records are then read,
// written and removed through the folder checked, whatever its path names
// by then. A record is what a later start acts on as root: a folder it
// deletes, a process it kills.
base::Result<platform::TrustedFolder> open_records(const std::filesystem::path& dir, bool create) {
  // Never beside whatever the working directory happens to be.
  if (!dir.is_absolute()) return std::unexpected(base::Error("No folder to record update folders in"));
  auto folder = platform::TrustedFolder::open(dir, {"update records folder", {}},
                                              create ? std::optional<std::uint32_t>(0700) : std::nullopt);
  if (!folder) return std::unexpected(base::Error::from(folder.error()));
  return std::move(*folder);
}

base::Result<void> write_record(const std::filesystem::path& path, const FolderRecord& record) {
  const std::string text = base::json::to_text(record);
  auto dir = open_records(path.parent_path(), true);
  if (!dir) return std::unexpected(base::Error("Unable to record update folder", std::move(dir.error())));
  auto written = dir->replace(path.filename().string(), std::as_bytes(std::span(text)));
  if (!written) return std::unexpected(base::Error("Unable to record update folder", base::Error(written.error().message())));
  return {};
}

void remove_record(const std::filesystem::path& path) {
  if (auto dir = open_records(path.parent_path(), false)) (void)dir->remove(path.filename().string());
}

// A new owner-only folder for one attempt, recorded before anything goes
// into it, so that a later start removes it when this run cannot; dropping
// it deletes it with its content (best effort).
class UpdateDir {
 public:
  static base::Result<UpdateDir> create(const std::filesystem::path& parent, const std::filesystem::path& records) {
    // The installer that runs is the file verified only where nobody else
    // can move the folder or the file between the check and the run.
    if (auto walked = platform::TrustedFolder::open(parent, {"temporary folder", {}}, 0700); !walked) {
      return std::unexpected(base::Error("Unable to create update folder", base::Error::from(walked.error())));
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string name = "mg" + base::codec::random_key(6);
      std::filesystem::path path = parent / name;
      const auto created = platform::create_private_directory(path);
      if (created) {
        UpdateDir dir(std::move(path), records / name);
        FolderRecord record;
        record.folder = dir.path_.string();
        if (auto recorded = write_record(dir.record_, record); !recorded) {
          return std::unexpected(std::move(recorded.error()));
        }
        return dir;
      }
      if (created.error().code != platform::OsError::kAlreadyExists) {
        return std::unexpected(base::Error(
            fmt::format("Unable to create update folder in {}: {}", parent.string(), created.error().message())));
      }
    }
    return std::unexpected(base::Error("Unable to create update folder in " + parent.string()));
  }

  UpdateDir(UpdateDir&& other) noexcept
      : path_(std::exchange(other.path_, {})),
        record_(std::exchange(other.record_, {})),
        kept_(std::exchange(other.kept_, false)) {}
  UpdateDir& operator=(UpdateDir&&) = delete;
  UpdateDir(const UpdateDir&) = delete;
  // Reached on the runtime's threads only when an upgrade is abandoned (the
  // agent stops); every other way out removes the folder on the blocking
  // pool first.
  ~UpdateDir() {
    if (path_.empty() || kept_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (!ec) remove_record(record_);
  }

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& record() const { return record_; }

  // While kept, dropping the folder leaves it in place: an installer that
  // outlives the agent still reads from it.
  void keep(bool kept) { kept_ = kept; }

  // Deletes the folder now, and its record once it is gone; reports a
  // failure (the folder then stays).
  base::Result<void> remove() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec) return std::unexpected(base::Error(fmt::format("{}: {}", path_.string(), ec.message())));
    remove_record(record_);
    path_.clear();
    return {};
  }

 private:
  UpdateDir(std::filesystem::path path, std::filesystem::path record)
      : path_(std::move(path)), record_(std::move(record)) {}
  std::filesystem::path path_;
  std::filesystem::path record_;
  bool kept_ = false;
};

// Deletes the folder with its content on the blocking pool (best effort).
base::async::Awaitable<void> discard(UpdateDir dir) {
  co_await base::async::spawn_blocking([&dir] { (void)dir.remove(); });
}

// The download's file while it arrives: created new (never an existing file,
// never through a link), owner-only. The HTTP client hands over the pieces on
// its strand, which must not wait on the disk: they queue (bounded) for a
// writer task that writes them on the blocking pool in their order.
class DownloadFile {
 public:
  static base::async::Awaitable<base::Result<DownloadFile>> create(base::async::Executor executor,
                                                                   std::filesystem::path path) {
    auto file = co_await base::async::spawn_blocking([&path] { return platform::OutputFile::create_new(path); });
    if (!file) {
      co_return std::unexpected(
          base::Error(fmt::format("Unable to create {}: {}", path.string(), file.error().message())));
    }
    auto [pieces, queue] = base::async::mpsc::channel<std::string>(kQueuedPieces);
    auto written =
        base::async::spawn(executor, "installer file writer", write_all(std::move(*file), std::move(queue)));
    co_return DownloadFile(std::move(path), std::move(pieces), std::move(written));
  }

  // The body sink: false once the file cannot be written, or when the disk
  // falls so far behind the network that the queue is full.
  std::function<bool(std::string_view)> sink() const {
    return [pieces = pieces_](std::string_view piece) {
      std::lock_guard lock(pieces->mutex);
      return pieces->sender && pieces->sender->try_send(std::string(piece)).has_value();
    };
  }

  DownloadFile(DownloadFile&&) noexcept = default;
  DownloadFile& operator=(DownloadFile&&) = delete;
  // A download that ended early ends its writer too.
  ~DownloadFile() {
    if (pieces_) pieces_->close();
  }

  // Waits until every piece is written and the file is on disk and closed.
  base::async::Awaitable<base::Result<void>> finish() {
    pieces_->close();
    auto written = co_await written_.join();
    if (!written) co_return std::unexpected(base::Error(fmt::format("Unable to write {}: {}", path_.string(),
                                                                    written.error().message())));
    co_return std::move(*written);
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  // Pieces of at most 16 KiB (libcurl's buffer): 64 MiB at most in memory.
  static constexpr std::size_t kQueuedPieces = 4096;

  // The queue's sending end, shared with the sink (on the client's strand).
  struct Pieces {
    std::mutex mutex;
    std::optional<base::async::mpsc::Sender<std::string>> sender;
    void close() {
      std::optional<base::async::mpsc::Sender<std::string>> last;
      std::lock_guard lock(mutex);
      last.swap(sender);
    }
  };

  DownloadFile(std::filesystem::path path, base::async::mpsc::Sender<std::string> pieces,
               base::async::Task<base::Result<void>> written)
      : path_(std::move(path)), pieces_(std::make_shared<Pieces>()), written_(std::move(written)) {
    pieces_->sender.emplace(std::move(pieces));
  }

  // The file is closed here, or with the task's frame when the download is
  // abandoned.
  static base::async::Awaitable<base::Result<void>> write_all(platform::OutputFile file,
                                                               base::async::mpsc::Receiver<std::string> queue) {
    base::Result<void, platform::OsError> done;
    for (;;) {
      auto first = co_await queue.recv();
      if (!first) break;
      // What queued meanwhile goes in the same trip to the pool.
      std::string batch = std::move(*first);
      while (batch.size() < kBatchBytes) {
        auto more = queue.try_recv();
        if (!more) break;
        batch.append(*more);
      }
      done = co_await base::async::spawn_blocking([&file, &batch] { return file.write_all(std::string_view(batch)); });
      if (!done) {
        queue.close();  // the sink fails from here on
        break;
      }
    }
    if (done) done = co_await base::async::spawn_blocking([&file] { return file.sync(); });
    const auto closed = co_await base::async::spawn_blocking([&file] { return file.close(); });
    if (done) done = closed;
    if (!done) co_return std::unexpected(base::Error(done.error().message()));
    co_return base::Result<void>{};
  }

  static constexpr std::size_t kBatchBytes = std::size_t{1} << 20;

  std::filesystem::path path_;
  std::shared_ptr<Pieces> pieces_;
  base::async::Task<base::Result<void>> written_;
};

std::string normalize_fingerprint(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == ':' || c == ' ') continue;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

std::string join_failures(const std::vector<std::string>& failures) {
  std::string out;
  for (const auto& failure : failures) {
    if (!out.empty()) out.append("; ");
    out.append(failure);
  }
  return out;
}

}  // namespace

// ---- the pieces ----

std::string installer_file_name(std::string_view final_url) {
  std::string_view rest = final_url;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return "installer.bin";
  const std::string_view path = rest.substr(slash);
  const std::string_view last = path.substr(path.rfind('/') + 1);
  // The name comes from the server: it must stay a file inside the folder.
  if (last.empty() || last == "." || last == ".." || last.find('\0') != std::string_view::npos) {
    return "installer.bin";
  }
  return std::string(last);
}

base::Result<void> kill_tray_app(const platform::ProcessList& processes, const platform::ProcessControl& control,
                                 std::string_view prefix) {
  MG_DEBUG("Attempting to kill tray");
  auto listing = processes.snapshot();
  if (!listing) return std::unexpected(base::Error("Unable to list processes: " + listing.error().message()));
  for (const auto& process : *listing) {
    const std::string name = std::filesystem::path(process.executable).filename().string();
    if (!name.starts_with(prefix)) continue;
    if (auto killed = control.terminate(process.pid, process.executable); !killed) {
      MG_DEBUG("Unable to kill pid {}: {}", process.pid, killed.error().message());
      continue;
    }
    MG_DEBUG("Killed pid {}", process.pid);
    return {};
  }
  return std::unexpected(base::Error("Unable to find tray process"));
}

// ---- the updater ----

struct Updater::Shared {
  UpdateSettings settings;
  UpdaterDeps deps;
  base::async::Mutex<> upgrade_lock;
  // To the updater's task, which removes each folder after the delay.
  base::async::Commands<std::unique_ptr<UpdateDir>> removals;

  Shared(UpdateSettings s, UpdaterDeps d, base::async::mpsc::Sender<std::unique_ptr<UpdateDir>> r)
      : settings(std::move(s)), deps(std::move(d)), removals(std::move(r)) {}
};

namespace {

constexpr std::size_t kQueuedRemovals = 4;

using SharedPtr = std::shared_ptr<Updater::Shared>;

// None: nothing to install; else the version to upgrade to.
base::Result<std::optional<Version>> decide(const UpdateSettings& settings, const AgentConfig& config) {
  if (config.requested_version.empty()) return std::nullopt;
  auto requested = parse_requested_version(config.requested_version);
  if (!requested) return std::unexpected(requested.error());
  auto current = parse_version(settings.current_version);
  if (!current) return std::unexpected(current.error());
  if (*requested > *current) {
    MG_INFO("Server requested version {} which is higher than current ({}), attempting upgrade",
            requested->to_string(), current->to_string());
    return std::optional<Version>(std::move(*requested));
  }
  MG_INFO("Server requested {} which is lower than current ({}), ignoring", requested->to_string(),
          current->to_string());
  return std::nullopt;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by the update check, which holds the shared state
base::async::Awaitable<base::Result<std::filesystem::path>> download_installer(const Updater::Shared& shared,
                                                                              std::string host,
                                                                              std::filesystem::path dir) {
  const UpdateSettings& settings = shared.settings;
  const std::string url = "https://" + host + "/windows/Installer.msi";
  base::http::ClientOptions options;
  options.ca_file = settings.download_ca_file;
  options.timeout = std::chrono::milliseconds(0);  // the clock below limits the whole download
  options.max_body_size = settings.max_installer_size;
  const base::async::Executor executor = co_await base::async::current_executor();
  auto client = base::http::HttpClient::create(executor, options);
  if (!client) co_return std::unexpected(base::Error::from(client.error()));
  // The body goes straight to disk; its name waits for the final address.
  auto created = co_await DownloadFile::create(executor, dir / "download.part");
  if (!created) co_return std::unexpected(std::move(created.error()));
  DownloadFile& file = *created;
  base::http::Request request = base::http::Request::get(url);
  request.body_sink = file.sink();
  auto answer = co_await base::async::timeout(*shared.deps.clock, settings.download_timeout,
                                              client->send(std::move(request)));
  if (!answer) {
    co_return std::unexpected(base::Error(
        fmt::format("Installer download from {} timed out after {} s", url, settings.download_timeout.count())));
  }
  if (!*answer) {
    const auto& error = answer->error();
    std::string text = fmt::format("Error downloading installer from {}: {}", url, error.message());
    if (const auto* cause = error.cause()) text.append(": ").append(cause->message());
    co_return std::unexpected(base::Error(std::move(text)));
  }
  const base::http::Response& response = **answer;
  if (response.status < 200 || response.status > 299) {
    co_return std::unexpected(
        base::Error(fmt::format("Installer download from {} answered status {}", url, response.status)));
  }
  auto finished = co_await file.finish();
  if (!finished) co_return std::unexpected(std::move(finished.error()));
  // Named after the final address only now that it is known; the folder is
  // ours alone, so the name cannot be taken meanwhile.
  std::filesystem::path path = dir / installer_file_name(response.effective_url);
  MG_DEBUG("downloading installer to: '{}'", base::codec::diagnostic(path.string()));
  const std::error_code renamed = co_await base::async::spawn_blocking([&path, &file] {
    std::error_code ec;
    if (path != file.path()) std::filesystem::rename(file.path(), path, ec);
    return ec;
  });
  if (renamed) {
    co_return std::unexpected(base::Error(fmt::format("Unable to name {}: {}", path.string(), renamed.message())));
  }
  co_return path;
}

// The pinned signer's fingerprint; a build without one (or without its trust
// anchors) accepts no installer, so nothing is downloaded.
base::Result<std::string> pinned_signer(const Updater::Shared& shared) {
  std::string pinned = normalize_fingerprint(shared.settings.signer_sha256);
  if (!shared.deps.verifier || pinned.empty()) {
    return std::unexpected(base::Error("No pinned installer signer is configured"));
  }
  return pinned;
}

base::Result<void> verify_installer(const Updater::Shared& shared, const std::filesystem::path& installer) {
  auto pinned = pinned_signer(shared);
  if (!pinned) return std::unexpected(std::move(pinned.error()));
  auto signer = shared.deps.verifier->signer(installer.string());
  if (!signer) return std::unexpected(base::Error("Unable to read signature " + signer.error().message()));
  if (signer->sha256_fingerprint != *pinned) {
    return std::unexpected(base::Error(fmt::format("Installer signed by an unexpected signer: {} (sha256 {})",
                                                   signer->name_diagnostic(), signer->sha256_fingerprint)));
  }
  MG_INFO("Installer signature verified: {}", signer->name_diagnostic());
  return {};
}

// The folder comes kept: ended before the delay is over (the agent stops,
// perhaps replaced by the installer), the task leaves it in place.
base::async::Awaitable<void> remove_update_dir_later(base::async::ClockRef clock, std::chrono::seconds delay,
                                                     UpdateDir dir) {
  co_await base::async::sleep(clock, delay);
  auto removed = co_await base::async::spawn_blocking([&dir] { return dir.remove(); });
  if (!removed) MG_WARN("Error deleting tmp dir {}", removed.error().message());
}

// The updater's task: each folder it is given goes after the delay, in a
// task of its own that ends with this one.
base::async::Awaitable<void> removal_loop(base::async::mpsc::Receiver<std::unique_ptr<UpdateDir>> dirs,
                                          base::async::ClockRef clock, std::chrono::seconds delay) {
  const base::async::Executor executor = co_await base::async::current_executor();
  base::async::TaskSet removals(executor);
  for (;;) {
    auto dir = co_await dirs.recv();
    if (!dir) break;
    removals.spawn("update folder removal", remove_update_dir_later(clock, delay, std::move(**dir)));
  }
  co_await removals.join_all();
}

std::string installer_name(const UpdateSettings& settings) {
  return std::filesystem::path(settings.installer_program).filename().string();
}

// Notes the installer that runs from `dir` in its record, with the time past
// which a later start ends it: the run's own limit ends with the agent.
std::function<void(std::uint32_t)> record_installer(const UpdateDir& dir, base::async::Clock::WallTime deadline) {
  FolderRecord record;
  record.folder = dir.path().string();
  record.installer_deadline =
      std::chrono::duration_cast<std::chrono::seconds>(deadline.time_since_epoch()).count();
  return [record = std::move(record), path = dir.record()](std::uint32_t pid) mutable {
    auto stamp = platform::process_stamp(pid);
    if (!stamp) return;  // gone already
    record.installer_pid = stamp->pid;
    record.installer_start_time = stamp->start_time;
    record.installer_boot_id = stamp->boot_id;
    if (auto written = write_record(path, record); !written) {
      MG_WARN("Error recording the installer: {}", written.error().diagnostic());
    }
  };
}

// Runs the installer to its end; the folder goes after the delay once the
// installer has started (it may still be read by what the installer left
// running), at once otherwise. The installer runs detached from the agent:
// it stops the agent to replace it, and the agent's stop must not kill it
// half-way; its folder then stays.
base::async::Awaitable<base::Result<void>> run_installer(SharedPtr shared, UpdateDir dir,
                                                         std::filesystem::path installer) {
  const UpdateSettings& settings = shared->settings;
  const std::string name = installer_name(settings);
  std::vector<std::string> args{"/qn", "/i", installer.string(), "/L*V", settings.upgrade_log.string()};
  platform::RunOptions options{
      .detached = true,
      .time_limit = platform::TimeLimit{.clock = shared->deps.clock, .limit = settings.installer_timeout},
      .on_start = record_installer(dir, shared->deps.clock->wall_now() + settings.installer_timeout)};
  dir.keep(true);
  auto run = co_await platform::run_program(settings.installer_program, std::move(args), options);
  if (!run && run.error().kind == platform::RunError::Kind::Start) {
    co_await discard(std::move(dir));
    co_return std::unexpected(base::Error(name + " failed to start", base::Error(run.error().message())));
  }
  // Still kept: once the updater has stopped, the folder stays.
  auto removal = std::make_unique<UpdateDir>(std::move(dir));
  (void)co_await shared->removals.send(std::move(removal));
  if (!run && run.error().kind == platform::RunError::Kind::TimedOut) {
    co_return std::unexpected(base::Error(
        fmt::format("{} did not finish within {} s and was stopped", name, settings.installer_timeout.count())));
  }
  if (!run) co_return std::unexpected(base::Error(run.error().message()));
  const platform::ProgramStatus& status = *run;
  MG_DEBUG("msiexec status: {}", status.text());
  if (!status.success()) {
    co_return std::unexpected(base::Error(fmt::format("{} failed with {}", name, status.text())));
  }
  co_return base::Result<void>{};
}

// The records a start finds: each folder's record path with its content.
std::vector<std::pair<std::filesystem::path, FolderRecord>> read_records(const std::filesystem::path& records) {
  std::vector<std::pair<std::filesystem::path, FolderRecord>> found;
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(records, ec))) return found;
  auto dir = open_records(records, false);
  if (!dir) {
    MG_WARN("Ignoring the update folder records: {}", dir.error().diagnostic());
    return found;
  }
  auto names = dir->names();
  if (!names) return found;
  for (const std::string& name : *names) {
    // Only records: a half-written one has another name.
    if (!name.starts_with("mg") || name.find('.') != std::string::npos) continue;
    const std::filesystem::path path = records / name;
    auto content = dir->read(name);
    std::optional<FolderRecord> record;
    if (content) {
      auto read = base::json::from_text<FolderRecord>(
          std::string_view(reinterpret_cast<const char*>(content->data()), content->size()));
      if (read) record = std::move(*read);
    }
    if (!record) {
      MG_WARN("Ignoring the unreadable update folder record {}", path.string());
      (void)dir->remove(name);
      continue;
    }
    found.emplace_back(path, std::move(*record));
  }
  return found;
}

// Removes a folder an earlier start left, then its record; a folder that is
// not the agent's own (its name taken by someone else since) is left alone.
base::async::Awaitable<void> remove_leftover(std::filesystem::path record_path, std::filesystem::path folder) {
  const std::string error = co_await base::async::spawn_blocking([&record_path, &folder] {
    auto removed = platform::remove_private_directory(folder);
    if (!removed && removed.error().code != platform::OsError::kAccessDenied) {
      return fmt::format("{}: {}", folder.string(), removed.error().message());
    }
    remove_record(record_path);
    return std::string();
  });
  if (!error.empty()) MG_WARN("Error deleting tmp dir {}", error);
}

// One folder an earlier start left: an installer still running from it is
// held to its limit (which ended with the agent that started it) and the
// folder goes once no installer uses it, after the delay when the installer
// ends while this run watches.
base::async::Awaitable<void> settle_leftover(SharedPtr shared, std::filesystem::path record_path,
                                             FolderRecord record) {
  const UpdateSettings& settings = shared->settings;
  base::async::Clock& clock = *shared->deps.clock;
  if (const auto installer = installer_of(record)) {
    const bool running = co_await base::async::spawn_blocking(
        [&installer] { return platform::process_stamp(installer->pid) == *installer; });
    if (running) {
      const auto deadline = base::async::Clock::WallTime(std::chrono::seconds(record.installer_deadline));
      const auto left = std::chrono::duration_cast<base::async::Clock::Duration>(deadline - clock.wall_now());
      bool ended = false;
      if (left > base::async::Clock::Duration::zero()) {
        auto waited = co_await base::async::timeout(clock, left, platform::process_ended(*installer));
        ended = static_cast<bool>(waited);
      }
      if (ended) {
        co_await base::async::sleep(clock, settings.cleanup_delay);
      } else {
        co_await base::async::spawn_blocking([&installer] { platform::kill_process_group(*installer); });
        MG_WARN("{} did not finish within {} s and was stopped", installer_name(settings),
                settings.installer_timeout.count());
      }
    }
  }
  co_await remove_leftover(std::move(record_path), std::filesystem::path(record.folder));
}

// The folders earlier starts left (an upgrade cut short, a removal that
// waited for its delay when the agent stopped, an installer that outlived
// the agent). Listed under the upgrade lock, taken when the updater was
// made, before any upgrade of this run could take it: none of this run's
// folders is among them.
base::async::Awaitable<void> settle_leftovers(SharedPtr shared, std::optional<base::async::MutexGuard<std::monostate>> listing) {
  const base::async::Executor executor = co_await base::async::current_executor();
  if (!listing) listing = co_await shared->upgrade_lock.lock();
  auto records =
      co_await base::async::spawn_blocking([&shared] { return read_records(shared->settings.records_dir); });
  listing.reset();
  base::async::TaskSet leftovers(executor);
  for (auto& [path, record] : records) {
    leftovers.spawn("leftover update folder", settle_leftover(shared, std::move(path), std::move(record)));
  }
  co_await leftovers.join_all();
}

base::async::Awaitable<base::Result<void>> upgrade(SharedPtr shared) {
  const UpdateSettings& settings = shared->settings;
  if (auto pinned = pinned_signer(*shared); !pinned) co_return std::unexpected(std::move(pinned.error()));
  auto dir = co_await base::async::spawn_blocking(
      [&settings] { return UpdateDir::create(settings.temp_dir, settings.records_dir); });
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  auto installer = co_await download_installer(*shared, shared->deps.runtime_config->upgrade_url, dir->path());
  if (!installer) {
    co_await discard(std::move(*dir));
    co_return std::unexpected(std::move(installer.error()));
  }
  auto verified = co_await base::async::spawn_blocking(
      [&shared, &installer] { return verify_installer(*shared, *installer); });
  if (!verified) {
    co_await discard(std::move(*dir));
    co_return std::unexpected(std::move(verified.error()));
  }
  auto killed = co_await base::async::spawn_blocking([&shared, &settings] {
    return kill_tray_app(*shared->deps.processes, *shared->deps.process_control, settings.tray_name_prefix);
  });
  if (!killed) MG_WARN("Err closing tray app: {}", killed.error().message());
  co_return co_await run_installer(shared, std::move(*dir), std::move(*installer));
}

base::async::Awaitable<base::Result<void>> locked_upgrade(SharedPtr shared) {
  auto guard = co_await shared->upgrade_lock.lock();
  co_return co_await upgrade(shared);
}

base::async::Awaitable<void> acknowledge(SendPayload send, std::vector<std::string> failures) {
  data_model::mg_payload::AgentConfigAck ack;
  ack.success = failures.empty();
  ack.message = failures.empty() ? std::string(kAckMessage) : join_failures(failures);
  data_model::MgPayload payload = std::move(ack);
  auto sent = co_await send(std::move(payload));
  if (!sent) MG_WARN("Error acking config {}", sent.error().message());
}

base::async::Awaitable<void> upgrade_then_acknowledge(SharedPtr shared, SendPayload send,
                                                      std::vector<std::string> failures) {
  auto upgraded = co_await locked_upgrade(shared);
  if (!upgraded) {
    MG_WARN("Error processing upgrade request from server: {}", upgraded.error().message());
    failures.push_back(upgraded.error().message());
  }
  co_await acknowledge(std::move(send), std::move(failures));
}

}  // namespace

Updater::Updater(base::async::Executor executor, UpdateSettings settings, UpdaterDeps deps)
    : tasks_(executor, *deps.clock, "updater") {
  auto [removals, dirs] = base::async::mpsc::channel<std::unique_ptr<UpdateDir>>(kQueuedRemovals);
  base::async::Clock& clock = *deps.clock;
  const std::chrono::seconds delay = settings.cleanup_delay;
  shared_ = std::make_shared<Shared>(std::move(settings), std::move(deps), std::move(removals));
  tasks_.spawn("update folder removals", removal_loop(std::move(dirs), clock, delay));
  // Free here, as nothing else holds the updater yet.
  auto listing = shared_->upgrade_lock.try_lock();
  tasks_.spawn("leftover update folders", settle_leftovers(shared_, std::move(listing)));
}

Updater::~Updater() = default;

base::async::Awaitable<void> Updater::stop(base::async::Deadline) {
  if (stopped_) co_return;
  stopped_ = true;
  // Nothing in the system to undo: the folders still waiting stay.
  co_await tasks_.abort();
}

base::async::Awaitable<void> Updater::handle_agent_config(AgentConfig config, SendPayload send) {
  SharedPtr shared = shared_;
  MG_INFO("Server published agent config: {}", base::codec::diagnostic(config));
  auto target = co_await shared->deps.first_tenancy();
  if (!target) {
    MG_WARN("Agent config ignored because no tenancies exist");
    co_return;
  }
  std::vector<std::string> failures;
  if (config.log_level != data_model::LogLevel::Any) {
    const auto level =
        config.log_level == data_model::LogLevel::Info ? base::log::Level::Info : base::log::Level::Debug;
    const char* name = boost::describe::enum_to_string(config.log_level, "Any");
    auto applied = shared->deps.runtime_config->set_log_level(level);
    if (!applied) {
      std::string text = fmt::format("Error applying log level {}: {}", name, applied.error().message());
      MG_WARN("{}", text);
      failures.push_back(std::move(text));
    }
  }
  auto decision = decide(shared->settings, config);
  if (!decision) {
    MG_WARN("Error processing upgrade request from server: {}", decision.error().message());
    failures.push_back(decision.error().message());
  }
  if (config.pending_diagnostics) co_await target->request_diagnostics();
  if (config.pending_pbr_update) co_await target->invalidate_pbrs();
  if (!decision || !*decision) {
    co_await acknowledge(std::move(send), std::move(failures));
    co_return;
  }
  co_await upgrade_then_acknowledge(shared, std::move(send), std::move(failures));
}

base::async::Awaitable<base::Result<void>> Updater::process_upgrade_request(AgentConfig config) {
  SharedPtr shared = shared_;
  auto decision = decide(shared->settings, config);
  if (!decision) co_return std::unexpected(std::move(decision.error()));
  if (!*decision) co_return base::Result<void>{};
  co_return co_await locked_upgrade(shared);
}

}  // namespace manager::updates
