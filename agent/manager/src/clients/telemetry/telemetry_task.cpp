#include "manager/src/clients/telemetry/telemetry_task.hpp"

#include <optional>
#include <span>
#include <utility>

#include <boost/circular_buffer.hpp>
#include <boost/url/parse.hpp>

#include "base/async/mpsc.hpp"
#include "base/async/task.hpp"
#include "base/async/timer.hpp"
#include "base/codec/diagnostic.hpp"
#include "base/http/client.hpp"
#include "base/log/log.hpp"

namespace manager::clients::telemetry {
namespace {

constexpr std::string_view kLogTarget = "manager::clients::telemetry::telemetry_handle";

using Receiver = base::async::mpsc::Receiver<TelemetryCommand>;
using Sender = base::async::mpsc::Sender<TelemetryCommand>;

// Sleeps, then asks for a flush, waiting for room. Aborted by the next change
// of state while it sleeps or waits.
base::async::Awaitable<void> delayed_state_flush(base::async::ClockRef clock, Sender sender) {
  co_await base::async::sleep(clock, kStateFlushDelay);
  MG_DEBUG("Requesting flush due to state change 5 secs ago");
  TelemetryCommand flush = Flush{};
  (void)co_await sender.send(std::move(flush));
}

class TelemetryLoop {
 public:
  TelemetryLoop(Receiver commands, Sender own, std::unique_ptr<Uploader> uploader, bool enabled,
                base::async::Clock& clock)
      : 
commands_(std::move(commands)),
        own_(std::move(own)),
        uploader_(std::move(uploader)),
        clock_(clock),
        // The Loss record of a flush stands in front of a full queue.
        queue_(kRecordQueueCapacity + 1),
        last_flush_(clock.now()),
        loss_(now()),
        enabled_(enabled) {}
  TelemetryLoop(const TelemetryLoop&) = delete;
  TelemetryLoop& operator=(const TelemetryLoop&) = delete;
  // The delayed flush ends with the loop, however the loop ends.
  ~TelemetryLoop() { state_flush_.abort(); }

  static base::async::Awaitable<void> run(std::unique_ptr<TelemetryLoop> self) {
    self->executor_ = co_await base::async::current_executor();
    co_await self->serve();
  }

 private:
  base::async::Awaitable<void> serve() {
    for (;;) {
      // The loop holds a sender of its own, so the queue never closes under it.
      auto next = co_await commands_.recv();
      if (!next) co_return;
      TelemetryCommand command = std::move(*next);
      if (std::holds_alternative<Shutdown>(command)) {
        MG_DEBUG("Shutting down");
        co_return;
      }
      // Disabled: dropped unhandled (a GetBlast reply goes with it).
      if (!enabled_) continue;
      MG_TRACE("msg {}", base::codec::diagnostic(command));
      if (std::holds_alternative<Flush>(command)) {
        co_await flush();
      } else {
        handle(std::move(command));
      }
      request_periodic_flush();
    }
  }

  void handle(TelemetryCommand command) {
    if (auto* buffer = std::get_if<Buffer>(&command)) {
      add(std::move(buffer->message));
    } else if (auto* set = std::get_if<SetBlast>(&command)) {
      blast_ = set->blast;
    } else if (auto* get = std::get_if<GetBlast>(&command)) {
      // An asker that went away is no concern of ours.
      (void)std::move(get->reply).send(blast_);
      blast_ = false;
    }
  }

  void add(TelemetryMessage message) {
    if (const auto* change = message.payload.get_if<ConnectionState>(); change && change->state != last_state_) {
      state_flush_.abort();
      state_flush_ = base::async::spawn(executor_, "delayed_state_flush", delayed_state_flush(clock_, own_));
      last_state_ = change->state;
    }
    while (queue_.size() >= kRecordQueueCapacity) {
      loss_ = queue_.front().ts;
      queue_.pop_front();
      MG_WARN("Dropped telemetry msg");
    }
    queue_.push_back(std::move(message));
    if (queue_.size() > kFlushThreshold) {
      MG_DEBUG("Requesting flush at {}", queue_.size());
      (void)own_.try_send(Flush{});
    }
  }

  base::async::Awaitable<void> flush() {
    periodic_flush_queued_ = false;
    // Nothing to send restarts the period too, so the 900-s rule cannot
    // feed itself empty flushes.
    last_flush_ = clock_.now();
    if (queue_.empty()) co_return;
    if (loss_) queue_.push_front(TelemetryMessage{.payload = Loss{}, .ts = *loss_});
    MG_TRACE("posting {}", queue_text());

    const std::span<const TelemetryMessage> records(queue_.linearize(), queue_.size());
    auto sent = co_await uploader_->upload(records);
    if (!sent) sent = co_await uploader_->upload(records);
    if (sent) {
      MG_DEBUG("Uploaded {} messages", queue_.size());
      queue_.clear();
      loss_.reset();
    } else {
      MG_WARN("Upload failed {}", base::codec::diagnostic(sent.error()));
      // Kept for the next flush, which puts the same Loss record in front again.
      if (loss_) queue_.pop_front();
    }
  }

  // Once a self-sent Flush is queued, the commands ahead of it do not queue
  // more: they would only take room from the reporters.
  void request_periodic_flush() {
    if (periodic_flush_queued_ || clock_.now() - last_flush_ <= kFlushPeriod) return;
    MG_DEBUG("Flushing because it's been 15 minutes");
    periodic_flush_queued_ = own_.try_send(Flush{}).has_value();
  }

  std::string queue_text() const {
    std::string out = "[\n";
    for (const TelemetryMessage& message : queue_) {
      out += "    ";
      base::codec::append_diagnostic(out, message);
      out += ",\n";
    }
    out += "]";
    return out;
  }

  Timestamp now() const { return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.wall_now()); }

  base::async::Executor executor_;
  Receiver commands_;
  Sender own_;
  std::unique_ptr<Uploader> uploader_;
  base::async::Clock& clock_;
  // Allocated as records come and given back when a flush empties it: the
  // queue is empty most of the time.
  boost::circular_buffer_space_optimized<TelemetryMessage> queue_;
  base::async::Task<void> state_flush_;
  base::async::Clock::Instant last_flush_;
  std::optional<Timestamp> loss_;
  bool blast_ = false;
  ipc::ConnectionState last_state_ = ipc::ConnectionState::Unknown;
  bool enabled_;
  bool periodic_flush_queued_ = false;
};

}  // namespace

base::async::Awaitable<void> Telemetry::stop(base::async::Deadline deadline) {
  co_await tasks_.ask(handle_.commands().send(Shutdown{}), deadline);
  co_await tasks_.finish(deadline);
}

Telemetry spawn_telemetry(const base::async::Executor& executor, std::unique_ptr<Uploader> uploader, bool enabled,
                          base::async::Clock& clock, std::function<void()> drop_connections) {
  auto [sender, receiver] = base::async::mpsc::channel<TelemetryCommand>(kCommandQueueCapacity);
  auto loop = std::make_unique<TelemetryLoop>(std::move(receiver), sender, std::move(uploader), enabled, clock);
  base::async::ComponentTasks tasks(executor, clock, "telemetry");
  tasks.spawn("telemetry_loop", TelemetryLoop::run(std::move(loop)));
  return Telemetry(std::move(tasks), TelemetryHandle(TelemetryHandle::Commands(std::move(sender)), clock),
                   std::move(drop_connections));
}

base::Result<Telemetry> start_telemetry(const base::async::Executor& executor, const RuntimeConfig& config,
                                        std::string device_uuid, base::async::Clock& clock) {
  if (auto url = boost::urls::parse_uri(config.telemetry_endpoint); !url) {
    return base::fail("Invalid telemetry URL", base::Error(url.error().message()));
  }
  base::http::ClientOptions options;
  options.timeout = kUploadTimeout;
  auto client = base::http::HttpClient::create(executor, std::move(options));
  if (!client) return std::unexpected(base::Error::from(client.error()));
  auto drop = [pool = *client] { pool.drop_connections(); };
  auto uploader =
      std::make_unique<HttpUploader>(std::move(*client), config.telemetry_endpoint, std::move(device_uuid));
  return spawn_telemetry(executor, std::move(uploader), config.telemetry_enabled, clock, std::move(drop));
}

}  // namespace manager::clients::telemetry
