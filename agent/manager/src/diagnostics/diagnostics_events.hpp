#pragma once
// The event-log exports of the diagnostics package: one start-at-oldest
// subscription drained into one XML document, header, every event's XML as
// Windows rendered it (back to back, oldest first) and footer. A
// subscription never reports its end, so the export ends once no event has
// come for 200 ms. The document is streamed, never held whole.

#include <chrono>
#include <string>
#include <string_view>

#include "base/async/awaitable.hpp"
#include "base/async/clock.hpp"
#include "base/error/error.hpp"
#include "manager/src/platform/event_export.hpp"
#include "manager/src/platform/os_error.hpp"
#include "manager/src/platform/package_files.hpp"

namespace manager::diagnostics {

inline constexpr std::string_view kEventsHeader =
    "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n<Events>";
inline constexpr std::string_view kEventsFooter = "</Events>";
inline constexpr std::chrono::milliseconds kEventsQuiet{200};

// Where an export writes: all of a text, or the error of the write that
// failed.
class ExportOutput {
 public:
  virtual ~ExportOutput() = default;
  virtual base::async::Awaitable<base::Result<void, platform::OsError>> write_all(std::string text) = 0;
};

// An output file, written on the blocking pool. The file stays the caller's.
class FileExportOutput final : public ExportOutput {
 public:
  explicit FileExportOutput(platform::OutputFile& file) : file_(file) {}
  base::async::Awaitable<base::Result<void, platform::OsError>> write_all(std::string text) override;

 private:
  platform::OutputFile& file_;
};

// Writes the document. A failed subscription writes its error text alone
// ("err subscribing 5": no header, no footer) and succeeds. The first failed
// write ends the export with its error. The subscription is closed when the
// export ends. Logs nothing.
base::async::Awaitable<base::Result<void, platform::OsError>> export_event_log_xml(
    ExportOutput& output, platform::EventSubscription subscription, base::async::ClockRef clock);

}  // namespace manager::diagnostics
