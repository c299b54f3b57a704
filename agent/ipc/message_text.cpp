/*
 * Appends the diagnostic text of a message to a caller's string, or returns it in a new one.
 */
#include "ipc/message_text.hpp"

#include "base/codec/diagnostic.hpp"

namespace ipc {

void fmt_request_redacted(std::string& out, const Message& message) { base::codec::append_diagnostic(out, message); }

std::string request_redacted(const Message& message) {
  std::string out;
  fmt_request_redacted(out, message);
  return out;
}

}  // namespace ipc
