/*
 * Turns a failure of setting up the logging into one line of text: a fixed sentence for its kind,
 * then the cause and the cause's own causes.
 */
#include "base/log/log_error.hpp"

#include <system_error>

namespace base::log {

std::string LogError::message() const {
  switch (kind_) {
    case Kind::AlreadyInstalled:
      return "logging is already installed";
    case Kind::OpenLogFile:
      return "unable to open the log file";
    case Kind::ListLogDirectory:
      return "unable to list the log directory";
    case Kind::NoClock:
      return "logging needs a clock";
  }
  // Reached only when the kind holds a value outside the enumerators.
  return "logging error";
}

std::string LogError::text() const {
  std::string out = message();
  if (cause_) {
    out += ": ";
    out += cause_->message();
    for (const auto& c : cause_->causes()) {
      out += ": ";
      out += c;
    }
  }
  return out;
}

// On Linux, path "/x" with 20 gives "/x: Not a directory (os error 20)".
base::Error os_error(std::string_view path, int error_number) {
  return base::Error(fmt::format("{}: {} (os error {})", path,
                                 std::system_category().message(error_number), error_number));
}

}  // namespace base::log
