#pragma once
// Failures of setting up the logging and of the clean-up of old files.

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error/error.hpp"

namespace base::log {

class LogError {
 public:
  enum class Kind {
    AlreadyInstalled,  // "logging is already installed"
    OpenLogFile,       // "unable to open the log file"
    ListLogDirectory,  // "unable to list the log directory"
    NoClock,           // "logging needs a clock"
  };

  explicit LogError(Kind kind) : kind_(kind) {}
  LogError(Kind kind, base::Error cause) : kind_(kind), cause_(std::move(cause)) {}

  Kind kind() const { return kind_; }
  std::string message() const;
  // The operating system's error, with the path it concerned.
  const base::Error* cause() const { return cause_ ? &*cause_ : nullptr; }

  // The message, then ": " and each cause: one line, for log lines.
  std::string text() const;

 private:
  Kind kind_;
  std::optional<base::Error> cause_;
};

// "<path>: <strerror text> (os error N)", the cause form of a failed call.
base::Error os_error(std::string_view path, int error_number);

}  // namespace base::log

template <>
struct fmt::formatter<base::log::LogError> : fmt::formatter<std::string_view> {
  auto format(const base::log::LogError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
