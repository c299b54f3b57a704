#pragma once
// The telemetry task as the adapter's tests see it: it serves the command
// queue of a real `TelemetryHandle`, answers the blast question as scripted
// (false unless told), and keeps every record and flush request in order.

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/async/mpsc.hpp"
#include "base/async/task.hpp"
#include "base/codec/diagnostic.hpp"
#include "manager/src/clients/telemetry/telemetry_handle.hpp"

namespace manager::adapters::telemetry::testing {

class FakeTelemetry {
 public:
  // What the task received, in order: "GetBlast", "Flush", or the record's
  // event in its diagnostic form.
  struct State {
    std::mutex mutex;
    std::deque<bool> blasts;
    std::vector<std::string> log;
    std::vector<clients::telemetry::TelemetryEvent> events;
  };

  FakeTelemetry(const base::async::Executor& executor, base::async::Clock& clock) {
    auto [sender, receiver] = base::async::mpsc::channel<clients::telemetry::TelemetryCommand>(32);
    handle_.emplace(clients::telemetry::TelemetryHandle::Commands(std::move(sender)), clock);
    task_ = base::async::spawn(executor, "fake telemetry", serve(std::move(receiver), state_));
  }
  ~FakeTelemetry() { task_.abort(); }

  const clients::telemetry::TelemetryHandle& handle() const { return *handle_; }

  // The next blast questions are answered so, in order.
  void answer_blast(bool blast) {
    std::lock_guard lock(state_->mutex);
    state_->blasts.push_back(blast);
  }
  std::vector<std::string> log() const {
    std::lock_guard lock(state_->mutex);
    return state_->log;
  }
  std::vector<clients::telemetry::TelemetryEvent> events() const {
    std::lock_guard lock(state_->mutex);
    return state_->events;
  }
  std::size_t count(std::string_view entry) const {
    std::size_t n = 0;
    for (const auto& line : log()) n += line == entry ? 1 : 0;
    return n;
  }
  // Ends the task: later reports find the queue closed.
  void end() {
    task_.abort();
    handle_.reset();
  }

 private:
  static base::async::Awaitable<void> serve(base::async::mpsc::Receiver<clients::telemetry::TelemetryCommand> commands,
                                            std::shared_ptr<State> state) {
    for (;;) {
      auto command = co_await commands.recv();
      if (!command) co_return;
      if (auto* get = std::get_if<clients::telemetry::GetBlast>(&*command)) {
        bool blast = false;
        {
          std::lock_guard lock(state->mutex);
          state->log.push_back("GetBlast");
          if (!state->blasts.empty()) {
            blast = state->blasts.front();
            state->blasts.pop_front();
          }
        }
        (void)std::move(get->reply).send(blast);
      } else if (std::holds_alternative<clients::telemetry::Flush>(*command)) {
        std::lock_guard lock(state->mutex);
        state->log.push_back("Flush");
      } else if (auto* buffer = std::get_if<clients::telemetry::Buffer>(&*command)) {
        std::lock_guard lock(state->mutex);
        state->log.push_back(base::codec::diagnostic(buffer->message.payload));
        state->events.push_back(buffer->message.payload);
      }
    }
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::optional<clients::telemetry::TelemetryHandle> handle_;
  base::async::Task<void> task_;
};

}  // namespace manager::adapters::telemetry::testing
