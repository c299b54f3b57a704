/*
 * Runs one export as a single coroutine: the subscription is drained in order and passed to
 * whatever output the caller gave. Because each write is awaited before the next event is asked
 * for, a slow output slows the reading too. Output and file are borrowed, so both must outlive the
 * awaited call.
 */
#include "manager/src/diagnostics/diagnostics_events.hpp"

#include <optional>
#include <utility>

#include "base/async/runtime.hpp"
#include "base/async/timer.hpp"

namespace manager::diagnostics {

base::async::Awaitable<base::Result<void, platform::OsError>> FileExportOutput::write_all(std::string text) {
  // The lambda captures a pointer to the file but owns the text, so the write on the other thread
  // needs nothing from the caller's string.
  platform::OutputFile* file = &file_;
  co_return co_await base::async::spawn_blocking([file, text = std::move(text)] { return file->write_all(text); });
}

base::async::Awaitable<base::Result<void, platform::OsError>> export_event_log_xml(
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the output belongs to the awaiting caller
    ExportOutput& output, platform::EventSubscription subscription, base::async::ClockRef clock) {
  if (!subscription) co_return co_await output.write_all(subscription.error().message());
  std::unique_ptr<platform::EventXmlStream> stream = std::move(*subscription);
  if (auto written = co_await output.write_all(std::string(kEventsHeader)); !written) co_return written;
  for (;;) {
    auto next = co_await base::async::timeout(clock, kEventsQuiet, stream->next_xml());
    // Quiet for 200 ms, or the source went away: the backlog is done.
    if (!next || !*next) break;
    if (auto written = co_await output.write_all(std::move(**next)); !written) co_return written;
  }
  auto written = co_await output.write_all(std::string(kEventsFooter));
  stream.reset();
  co_return written;
}

}  // namespace manager::diagnostics
