/*
 * Keeps events in memory, and in a file of JSON lines when a store path is given, and feeds them
 * to subscribers. write() queues an event for each matching subscription, then prunes and saves;
 * subscribe() first queues kept events if asked, then goes live. Each subscription's own thread
 * passes its backlog to win_event_callback, so a slow subscriber doesn't hold up writers. State's
 * mutex covers the kept events, the subscription list and the file; a subscription's mutex covers
 * its backlog and flags and is taken second where both are held.
 */
#include "manager/src/platform/linux/event_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/codec/utf.hpp"
#include <boost/describe/class.hpp>

#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "manager/src/platform/linux/errno_error.hpp"
#include "manager/src/platform/unique_fd.hpp"
#include "manager/src/platform/private_files.hpp"

namespace manager::platform {

namespace event_log {

// One kept event, a line of the store.
struct StoredEvent {
  std::string channel;
  std::string xml;
  std::int64_t time_ms = 0;  // written at, milliseconds since the epoch
};
BOOST_DESCRIBE_STRUCT(StoredEvent, (), (channel, xml, time_ms))

}  // namespace event_log

namespace {

using event_log::StoredEvent;
constexpr std::string_view kLogTarget = "manager::platform::windows::win_event";
// Kept events beyond this many are dropped oldest first.
constexpr std::size_t kMaxStored = 20000;

struct Filter {
  std::string_view channel;
  bool logons_only = false;
  bool last_day = false;

  // An event whose XML gave no id can match a plain channel filter but never a logons_only one.
  // last_day isn't tested here; subscribe() applies it to kept events, since new ones are recent
  // anyway.
  bool matches(const StoredEvent& event, const std::optional<std::uint32_t>& id) const {
    if (event.channel != channel) return false;
    return !logons_only || (id && (*id == 4624 || *id == 4647));
  }
};

// Compares whole query texts and parses nothing: any other wording gives nullopt, which
// subscribe() turns into kEvtInvalidQuery.
std::optional<Filter> filter_of(std::string_view query) {
  if (query == kLogonEventsQuery) return Filter{.channel = "Security", .logons_only = true};
  if (query == kApplicationLastDayQuery) return Filter{.channel = "Application", .last_day = true};
  if (query == kSecurityLogonsLastDayQuery) return Filter{.channel = "Security", .logons_only = true, .last_day = true};
  return std::nullopt;
}

std::optional<std::uint32_t> event_id(std::string_view xml) {
  auto record = parse_win_event_xml(xml);
  if (!record) return std::nullopt;
  return record->system.event_id;
}

std::int64_t to_ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The id is read from the XML once, at write or load, so matching needn't parse again; it isn't
// saved in the store.
struct Kept {
  StoredEvent event;
  std::optional<std::uint32_t> id;
};

// One subscription: its backlog and the thread that delivers it.
struct Subscription {
  Filter filter;
  WinEventCallbackContext* context = nullptr;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::string> backlog;
  bool missing = false;
  bool closing = false;
  std::thread thread;

  void push(const std::string& xml) {
    {
      std::lock_guard lock(mutex);
      if (backlog.size() >= LinuxEventLog::kMaxBacklog) {
        missing = true;
      } else {
        backlog.push_back(xml);
      }
    }
    wake.notify_one();
  }

  void run() {
    while (true) {
      std::unique_lock lock(mutex);
      wake.wait(lock, [&] { return closing || missing || !backlog.empty(); });
      if (closing) return;
      // Several drops before this point make one Error callback. It goes out ahead of the queued
      // events, even though those may be older than the dropped ones.
      if (missing) {
        missing = false;
        lock.unlock();
        win_event_callback(static_cast<std::uint32_t>(SubscribeAction::Error), context, {});
        continue;
      }
      std::string xml = std::move(backlog.front());
      backlog.pop_front();
      // Unlocked during the callback, which may block; otherwise push(), and with it write(),
      // would wait for the subscriber.
      lock.unlock();
      // The lambda refers to the local xml, so it may be called only while the callback runs.
      win_event_callback(static_cast<std::uint32_t>(SubscribeAction::Deliver), context,
                         [&xml]() -> base::Result<std::u16string, std::uint32_t> {
                           auto units = base::codec::utf8_to_utf16(xml);
                           if (!units) return std::unexpected(OsError::kInvalidData);
                           return std::move(*units);
                         });
    }
  }
};

}  // namespace

// Shared by the log and its subscription handles, so a handle that outlives the log can still take
// the mutex and leave the list.
struct LinuxEventLog::State {
  explicit State(Options o) : options(std::move(o)) {}

  Options options;
  std::mutex mutex;
  std::deque<Kept> kept;
  std::vector<std::shared_ptr<Subscription>> subscriptions;

  // Drops what is older than the retention; true when anything went.
  bool prune(std::int64_t now_ms) {
    // Looks only at the front, as events are appended as they are written, and stops at the first
    // one to keep. Both limits count: with 20001 recent events just the oldest goes.
    bool dropped = false;
    while (!kept.empty() &&
           (now_ms - kept.front().event.time_ms > kRetention.count() || kept.size() > kMaxStored)) {
      kept.pop_front();
      dropped = true;
    }
    return dropped;
  }

  // Writes all of kept anew, since an append can't remove old lines. The caller holds the mutex,
  // except during loading, when nobody else can reach the State yet.
  base::Result<void> rewrite_store() {
    std::string text;
    for (const auto& k : kept) text += base::json::to_text(k.event) + "\n";
    auto written = replace_file_private(options.store, std::as_bytes(std::span(text)));
    if (!written) return base::fail("event store", base::Error(written.error().message()));
    return {};
  }

  base::Result<void> append_store(const StoredEvent& event) {
    const std::string line = base::json::to_text(event) + "\n";
    // O_NOFOLLOW makes the open fail on a symbolic link at the store path; the mode counts only
    // when the file is created.
    UniqueFd fd(::open(options.store.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return base::fail("event store", base::Error(os_error_from_errno(errno).message()));
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(fd.get(), line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return base::fail("event store", base::Error(os_error_from_errno(errno).message()));
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  void load_store() {
    auto bytes = read_whole_file(options.store);
    if (!bytes) return;  // nothing kept yet
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    while (!text.empty()) {
      const auto end = text.find('\n');
      const auto line = text.substr(0, end);
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
      auto event = base::json::from_text<StoredEvent>(line);
      // A torn last line (a crash while appending) is dropped.
      if (!event) continue;
      auto id = event_id(event->xml);
      kept.push_back(Kept{std::move(*event), id});
    }
    prune(to_ms(options.clock->wall_now()));
    // Rewriting removes pruned and unreadable lines; a torn last line without its newline would
    // otherwise run into the next appended event.
    if (auto rewritten = rewrite_store(); !rewritten) MG_WARN("Unable to keep events: {}", rewritten.error().diagnostic());
  }
};

namespace {

class SubscriptionHandle final : public EventLogSubscriptionHandle {
 public:
  SubscriptionHandle(std::shared_ptr<LinuxEventLog::State> state, std::shared_ptr<Subscription> subscription)
      : state_(std::move(state)), subscription_(std::move(subscription)) {}

  // Leaving the list first stops further pushes; closing is then set under the subscription's
  // mutex, so run() can't miss it between its test and its wait. The context must live until the
  // join, after which no callback uses it. The handle must not be destroyed on its own callback
  // thread, which would then join itself.
  ~SubscriptionHandle() override {
    {
      std::lock_guard lock(state_->mutex);
      std::erase(state_->subscriptions, subscription_);
    }
    {
      std::lock_guard lock(subscription_->mutex);
      subscription_->closing = true;
    }
    subscription_->wake.notify_one();
    // A callback blocked on a full queue returns once its subscriber closed
    // the queue, which the subscriber does before closing this handle.
    subscription_->thread.join();
  }

 private:
  std::shared_ptr<LinuxEventLog::State> state_;
  std::shared_ptr<Subscription> subscription_;
};

}  // namespace

LinuxEventLog::LinuxEventLog(Options options) : state_(std::make_shared<State>(std::move(options))) {
  if (!state_->options.store.empty()) state_->load_store();
}

LinuxEventLog::~LinuxEventLog() = default;

base::Result<void> LinuxEventLog::write(std::string_view channel, std::string xml) {
  if (channel.empty()) return base::fail("event without a channel");
  if (xml.size() > kMaxEventSize) return base::fail("event too large");
  Kept kept{StoredEvent{std::string(channel), std::move(xml), to_ms(state_->options.clock->wall_now())}, std::nullopt};
  kept.id = event_id(kept.event.xml);

  std::lock_guard lock(state_->mutex);
  // Subscribers get the event before it is stored, so a store error returned below doesn't mean
  // that nobody saw it.
  for (const auto& subscription : state_->subscriptions) {
    if (subscription->filter.matches(kept.event, kept.id)) subscription->push(kept.event.xml);
  }
  state_->kept.push_back(kept);
  if (state_->options.store.empty()) {
    state_->prune(kept.event.time_ms);
    return {};
  }
  // The new event is already in kept, so a rewrite includes it and a further append would double
  // it. Once kMaxStored events are kept, each further write drops one and so rewrites the file.
  if (state_->prune(kept.event.time_ms)) return state_->rewrite_store();
  return state_->append_store(kept.event);
}

base::Result<std::unique_ptr<EventLogSubscriptionHandle>, std::uint32_t> LinuxEventLog::subscribe(
    std::string_view query, bool start_at_oldest, WinEventCallbackContext* context) {
  auto filter = filter_of(query);
  if (!filter) return std::unexpected(kEvtInvalidQuery);
  auto subscription = std::make_shared<Subscription>();
  subscription->filter = *filter;
  subscription->context = context;
  {
    // One lock spans replay and registration, so an event written meanwhile is neither missed nor
    // queued twice. The thread starts only later, so matches beyond kMaxBacklog set missing here.
    std::lock_guard lock(state_->mutex);
    if (start_at_oldest) {
      const std::int64_t now = to_ms(state_->options.clock->wall_now());
      for (const auto& k : state_->kept) {
        if (filter->last_day && now - k.event.time_ms > kRetention.count()) continue;
        if (filter->matches(k.event, k.id)) subscription->push(k.event.xml);
      }
    }
    state_->subscriptions.push_back(subscription);
  }
  // The raw pointer holds because the handle shares ownership of the subscription and joins the
  // thread before giving it up.
  subscription->thread = std::thread([raw = subscription.get()] { raw->run(); });
  return std::make_unique<SubscriptionHandle>(state_, std::move(subscription));
}

namespace {

class SubscriptionStream final : public EventXmlStream {
 public:
  explicit SubscriptionStream(WinEventSubscription subscription) : subscription_(std::move(subscription)) {}
  base::async::Awaitable<std::optional<std::string>> next_xml() override {
    auto record = co_await subscription_.next();
    if (!record) co_return std::nullopt;
    co_return std::move(record->xml);
  }

 private:
  WinEventSubscription subscription_;
};

class LogExportSource final : public EventExportSource {
 public:
  explicit LogExportSource(std::shared_ptr<WinEventLog> log) : log_(std::move(log)) {}
  EventSubscription subscribe_application_last_day() override {
    // The platform:: is needed: the bare name would find this member instead of the free function.
    return stream(platform::subscribe_application_last_day(*log_));
  }
  EventSubscription subscribe_security_logons_last_day() override {
    return stream(platform::subscribe_security_logons_last_day(*log_));
  }

 private:
  static EventSubscription stream(base::Result<WinEventSubscription, SubscribeError> subscription) {
    if (!subscription) return std::unexpected(subscription.error());
    return std::make_unique<SubscriptionStream>(std::move(*subscription));
  }
  std::shared_ptr<WinEventLog> log_;
};

}  // namespace

std::shared_ptr<EventExportSource> make_event_export_source(std::shared_ptr<WinEventLog> log) {
  return std::make_shared<LogExportSource>(std::move(log));
}

// Gives callers with the same path one log, as two would each rewrite the file from their own
// events. The map holds weak pointers, so a log goes when its last user does. Paths are compared
// as written, and clock counts only when a new log is made.
std::shared_ptr<LinuxEventLog> shared_event_log(const std::filesystem::path& store, base::async::Clock& clock) {
  [[clang::no_destroy]] static std::mutex mutex;
  [[clang::no_destroy]] static std::map<std::filesystem::path, std::weak_ptr<LinuxEventLog>> logs;
  const std::lock_guard lock(mutex);
  if (auto live = logs[store].lock()) return live;
  // Also removes the empty entry that logs[store] may just have made, as an empty weak_ptr counts
  // as expired; the entry is set again below.
  std::erase_if(logs, [](const auto& entry) { return entry.second.expired(); });
  auto log = std::make_shared<LinuxEventLog>(LinuxEventLog::Options{.store = store, .clock = clock});
  logs[store] = log;
  return log;
}

}  // namespace manager::platform
