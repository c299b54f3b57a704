#pragma once
// The wire between the stand-in service manager `mg-scm` and its clients
// (manager handles, service dispatchers, its own command line). A message is
// a list of text fields: a 4-byte big-endian length of the rest, then each
// field as a 4-byte big-endian length and its bytes. The first field names
// the request; numbers travel as decimal text. Replies are "ok" followed by
// the result's fields, or "err" and a Win32 error code. tools/mg-scm/README.md
// lists the requests.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.hpp"
#include "manager/src/platform/unique_fd.hpp"
#include "manager/src/platform/service_manager.hpp"

namespace manager::platform::scm_wire {

// A service-control error code as the failed result of a call.
inline base::unexpected<OsError> service_failure(std::uint32_t code) { return base::unexpected(service_error(code)); }

// The environment variable that names the manager's socket.
inline constexpr const char* kSocketVariable = "MG_SCM_SOCKET";

// Larger messages are refused: nothing legitimate comes near it.
inline constexpr std::size_t kMaxMessageSize = 1 << 20;

using Message = std::vector<std::string>;

std::string encode(const Message& message);

// Splits a byte stream into messages.
class Decoder {
 public:
  enum class Status { kMessage, kNeedMore, kMalformed };

  void feed(std::string_view bytes) { buffer_.append(bytes); }
  // Takes the next complete message into `out`. After kMalformed the stream
  // cannot be resynchronised and the connection should be dropped.
  Status next(Message& out);

 private:
  std::string buffer_;
};

std::string to_text(std::uint64_t value);
std::optional<std::uint32_t> parse_u32(std::string_view text);
std::optional<std::uint64_t> parse_u64(std::string_view text);

// The seven fields of a status, in SERVICE_STATUS order.
void append_status(Message& message, const ServiceStatus& status);
std::optional<ServiceStatus> parse_status(std::span<const std::string> fields);

Message ok_reply(Message results = {});
Message error_reply(std::uint32_t code);

// --- Blocking helpers for clients; failures give the errno.

// A stream socket connected to `path`, close-on-exec.
base::Result<UniqueFd, int> connect_unix(std::string_view path);
// Gives up a blocked read after `seconds` (EAGAIN from the read).
void set_receive_timeout(int fd, int seconds);
base::Result<void, int> write_message(int fd, const Message& message);
// EPIPE at end of stream, EBADMSG for a malformed message.
base::Result<Message, int> read_message(int fd, Decoder& decoder);

}  // namespace manager::platform::scm_wire
