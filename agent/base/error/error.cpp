/*
 * Builds and prints error chains, kept flat as a list of messages.
 */
#include "base/error/error.hpp"

#include <fmt/format.h>

namespace base {

Error::Error(std::string message, Error cause) : message_(std::move(message)) {
  caused_by(cause);
}

Error& Error::caused_by(const Error& cause) {
  causes_.push_back(cause.message_);
  // The cause's own causes follow its message, so wrapping keeps the nearest first.
  causes_.insert(causes_.end(), cause.causes_.begin(), cause.causes_.end());
  return *this;
}

std::string Error::diagnostic() const {
  std::string out = message_;
  if (causes_.empty()) return out;
  out += "\n\nCaused by:";
  if (causes_.size() == 1) {
    out += "\n    ";
    out += causes_.front();
    return out;
  }
  // Indices start at 0 and are padded to five characters: "    0: " but "   10: ".
  for (std::size_t i = 0; i < causes_.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "\n{:>5}: {}", i, causes_[i]);
  }
  return out;
}

std::string Error::one_line() const {
  std::string out = message_;
  for (const std::string& cause : causes_) out.append(": ").append(cause);
  return out;
}

}  // namespace base
