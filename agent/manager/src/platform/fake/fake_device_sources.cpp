/*
 * Stands in for the device's information sources in tests: WMI queries, COM error texts, the
 * process list, signature checks and event-log subscriptions. Tests script answers or errors
 * beforehand, and the calls return them, with WMI and signature calls also recorded for
 * inspection. Events take another path: the test sends XML into a bounded channel, and the stream
 * from the first successful subscription receives it. Mutexes guard the scripted WMI and signature
 * results.
 */
#include "manager/src/platform/fake/fake_device_sources.hpp"

#include <fmt/format.h>

namespace manager::platform::fake {

// Holds no answers of its own but reads those of the FakeWmi it came from, which must therefore
// outlive it. Answers scripted after connecting are seen as well.
class FakeWmiConnection final : public WmiConnection {
 public:
  FakeWmiConnection(FakeWmi& wmi, std::string name_space) : wmi_(wmi), name_space_(std::move(name_space)) {}

  base::Result<std::vector<std::string>> query(std::string_view wql) override {
    // record locks the same mutex, so it has to finish before the lock below is taken.
    wmi_.record(fmt::format("query {} {}", name_space_, wql));
    std::lock_guard lock(wmi_.mutex_);
    auto found = wmi_.answers_.find({name_space_, std::string(wql)});
    // A query nobody scripted succeeds with no rows. The match is on the exact namespace and query
    // text, so a difference in spacing is enough to miss.
    if (found == wmi_.answers_.end()) return std::vector<std::string>{};
    return found->second;
  }

 private:
  FakeWmi& wmi_;
  std::string name_space_;
};

void FakeWmi::answer(std::string name_space, std::string query, std::vector<std::string> rows) {
  std::lock_guard lock(mutex_);
  answers_.insert_or_assign({std::move(name_space), std::move(query)}, std::move(rows));
}

// Errors share the map with answers, so for one namespace and query the latest of answer and
// fail_query wins.
void FakeWmi::fail_query(std::string name_space, std::string query, std::string error) {
  std::lock_guard lock(mutex_);
  answers_.insert_or_assign({std::move(name_space), std::move(query)}, base::fail(std::move(error)));
}

void FakeWmi::fail_connect(std::string name_space, std::string error) {
  std::lock_guard lock(mutex_);
  connect_errors_[std::move(name_space)] = std::move(error);
}

// The attempt is logged even when it is set to fail.
base::Result<std::unique_ptr<WmiConnection>> FakeWmi::connect(std::string_view name_space) {
  record(fmt::format("connect {}", name_space));
  {
    std::lock_guard lock(mutex_);
    if (auto failed = connect_errors_.find(std::string(name_space)); failed != connect_errors_.end()) {
      return base::fail(failed->second);
    }
  }
  return std::make_unique<FakeWmiConnection>(*this, std::string(name_space));
}

std::vector<std::string> FakeWmi::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeWmi::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

// The cast to unsigned prints the usual HRESULT form: -2147024891 becomes 0x80070005.
std::string FakeCom::describe(std::int32_t hresult) const {
  return fmt::format("Fake failure 0x{:08X}", static_cast<std::uint32_t>(hresult));
}

base::Result<std::vector<ProcessInfo>, OsError> FakeProcessList::snapshot() const {
  if (error) return base::unexpected(*error);
  return processes;
}

void FakeSignatureVerifier::set(std::string path, base::Result<CodeSigner, SignatureError> result) {
  std::lock_guard lock(mutex_);
  results_.insert_or_assign(std::move(path), std::move(result));
}

// The stop token is ignored, so a requested stop does not end the call early. A path with no
// result set counts as unsigned.
base::Result<CodeSigner, SignatureError> FakeSignatureVerifier::signer(std::string_view path, std::stop_token) const {
  ++calls_;
  std::lock_guard lock(mutex_);
  ++calls_by_path_[std::string(path)];
  if (auto found = results_.find(path); found != results_.end()) return found->second;
  return base::unexpected(SignatureError{SignatureError::Kind::Unsigned, {}});
}

// Uses find so that asking about an unknown path adds no entry.
int FakeSignatureVerifier::calls_for(std::string_view path) const {
  std::lock_guard lock(mutex_);
  auto found = calls_by_path_.find(path);
  return found == calls_by_path_.end() ? 0 : found->second;
}

namespace {

// Counts itself in open_ while it lives. The counter is shared, so a stream may be destroyed after
// the source that made it.
class FakeEventStream final : public EventXmlStream {
 public:
  FakeEventStream(base::async::mpsc::Receiver<std::string> queue, std::shared_ptr<std::atomic<int>> open)
      : queue_(std::move(queue)), open_(std::move(open)) {
    ++*open_;
  }
  ~FakeEventStream() override { --*open_; }

  base::async::Awaitable<std::optional<std::string>> next_xml() override {
    auto xml = co_await queue_.recv();
    // An empty receive means the channel has ended, which the caller sees as the source going
    // away.
    if (!xml) co_return std::nullopt;
    co_return std::move(*xml);
  }

 private:
  base::async::mpsc::Receiver<std::string> queue_;
  std::shared_ptr<std::atomic<int>> open_;
};

// The queue of a subscription: as deep as the real one.
constexpr std::size_t kQueueCapacity = 16;

}  // namespace

// Each initialiser makes a channel, keeps the sender for the test and stores the receiver for the
// first subscriber. The queue members must be declared before the senders, since members are
// initialised in declaration order and the receivers are stored during that step.
FakeEventExportSource::FakeEventExportSource()
    : application([this] {
        auto [tx, rx] = base::async::mpsc::channel<std::string>(kQueueCapacity);
        application_queue_.emplace(std::move(rx));
        return std::move(tx);
      }()),
      security([this] {
        auto [tx, rx] = base::async::mpsc::channel<std::string>(kQueueCapacity);
        security_queue_.emplace(std::move(rx));
        return std::move(tx);
      }()) {}

EventSubscription FakeEventExportSource::subscribe(std::optional<base::async::mpsc::Receiver<std::string>>& queue,
                                                   const std::optional<std::uint32_t>& error) {
  ++subscriptions_;
  // A scripted failure still counts as a subscription but leaves the queue in place, so a later
  // attempt can receive the events already sent.
  if (error) return base::unexpected(SubscribeError{*error});
  if (!queue) {
    // A second subscription: a queue nobody fills.
    auto [tx, rx] = base::async::mpsc::channel<std::string>(kQueueCapacity);
    std::unique_ptr<EventXmlStream> stream = std::make_unique<FakeEventStream>(std::move(rx), open_);
    // Keeping the sender holds the channel open, so the second stream waits for events rather than
    // ending at once.
    orphans_.push_back(std::move(tx));
    return stream;
  }
  std::unique_ptr<EventXmlStream> stream = std::make_unique<FakeEventStream>(std::move(*queue), open_);
  // Moving from an optional does not empty it, so without this reset the next subscription would
  // take a moved-from receiver.
  queue.reset();
  return stream;
}

EventSubscription FakeEventExportSource::subscribe_application_last_day() {
  return subscribe(application_queue_, application_error);
}

EventSubscription FakeEventExportSource::subscribe_security_logons_last_day() {
  return subscribe(security_queue_, security_error);
}

}  // namespace manager::platform::fake
