/*
 * Turns lists of text fields into length-prefixed byte messages and back, and carries them over a
 * Unix stream socket. A client connects, may set a receive timeout, then alternates write_message
 * and read_message; the latter feeds received bytes to a Decoder until one whole message comes
 * out. The decoder keeps surplus bytes between calls, so one decoder has to stay with one
 * connection. Numbers and service statuses are converted to decimal text on top of this framing.
 */
#include "manager/src/platform/linux/scm_wire.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace manager::platform::scm_wire {

namespace {

void put_u32(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value >> 24));
  out.push_back(static_cast<char>(value >> 16));
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
}

std::uint32_t get_u32(std::string_view in) {
  // The detour through unsigned char keeps bytes of 0x80 and above from being sign-extended where
  // char is signed.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])); };
  return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

// Accepts a number only if the whole text is digits that fit T. from_chars takes no leading space
// or plus sign, and the check of ptr against end refuses trailing characters, so "12x" gives
// nullopt, as does 4294967296 for a 32-bit T.
template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);  // NOLINT(bugprone-suspicious-stringview-data-usage): bounded by `end`
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

// Builds the body first because its length has to precede it. For the single field "ok" the body
// is 4 + 2 = 6 bytes, and the result is 10 bytes: length 6, length 2, then the text.
std::string encode(const Message& message) {
  std::string body;
  for (const auto& field : message) {
    put_u32(body, static_cast<std::uint32_t>(field.size()));
    body += field;
  }
  std::string out;
  out.reserve(4 + body.size());
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  out += body;
  return out;
}

// Leaves both `out` and the buffer untouched unless a complete message was parsed. A length of 0
// is a valid message with no fields.
Decoder::Status Decoder::next(Message& out) {
  if (buffer_.size() < 4) return Status::kNeedMore;
  const std::size_t size = get_u32(buffer_);
  // Checked before waiting for the body, so an oversized length is refused at once instead of
  // being buffered. It also keeps 4 + size from overflowing.
  if (size > kMaxMessageSize) return Status::kMalformed;
  if (buffer_.size() < 4 + size) return Status::kNeedMore;
  std::string_view body = std::string_view(buffer_).substr(4, size);
  Message message;
  while (!body.empty()) {
    if (body.size() < 4) return Status::kMalformed;
    const std::size_t length = get_u32(body);
    body.remove_prefix(4);
    if (length > body.size()) return Status::kMalformed;
    message.emplace_back(body.substr(0, length));
    body.remove_prefix(length);
  }
  // Erasing is left until here because `body` is a view into the buffer; the fields were already
  // copied out. Bytes of a following message stay for the next call.
  buffer_.erase(0, 4 + size);
  out = std::move(message);
  return Status::kMessage;
}

std::string to_text(std::uint64_t value) { return std::to_string(value); }

std::optional<std::uint32_t> parse_u32(std::string_view text) { return parse_number<std::uint32_t>(text); }

std::optional<std::uint64_t> parse_u64(std::string_view text) { return parse_number<std::uint64_t>(text); }

void append_status(Message& message, const ServiceStatus& status) {
  // The order here must match the positional initialisation in parse_status.
  for (std::uint32_t field : {status.service_type, status.current_state, status.controls_accepted,
                              status.win32_exit_code, status.service_specific_exit_code,
                              status.check_point, status.wait_hint}) {
    message.push_back(to_text(field));
  }
}

std::optional<ServiceStatus> parse_status(std::span<const std::string> fields) {
  if (fields.size() != 7) return std::nullopt;
  std::uint32_t values[7];
  for (std::size_t i = 0; i < 7; ++i) {
    const auto value = parse_u32(fields[i]);
    if (!value) return std::nullopt;
    values[i] = *value;
  }
  return ServiceStatus{values[0], values[1], values[2], values[3], values[4], values[5], values[6]};
}

Message ok_reply(Message results) {
  results.insert(results.begin(), "ok");
  return results;
}

Message error_reply(std::uint32_t code) { return {"err", to_text(code)}; }

base::Result<UniqueFd, int> connect_unix(std::string_view path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty()) return base::unexpected(ENOENT);
  // An equal length is refused too, which leaves room for the terminating zero already present in
  // the zeroed address.
  if (path.size() >= sizeof address.sun_path) return base::unexpected(ENAMETOOLONG);
  std::memcpy(address.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::unexpected(errno);
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINTR) return base::unexpected(errno);
  }
  return fd;
}

void set_receive_timeout(int fd, int seconds) {
  timeval timeout{.tv_sec = seconds, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

base::Result<void, int> write_message(int fd, const Message& message) {
  const std::string bytes = encode(message);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE result instead of a SIGPIPE that could end
    // the process. A short send is continued from the unsent rest.
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::unexpected(errno);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<Message, int> read_message(int fd, Decoder& decoder) {
  Message message;
  for (;;) {
    // The decoder is asked before the socket, since an earlier recv may already have delivered
    // this message; reading first could block for nothing.
    switch (decoder.next(message)) {
      case Decoder::Status::kMessage: return message;
      case Decoder::Status::kMalformed: return base::unexpected(EBADMSG);
      case Decoder::Status::kNeedMore: break;
    }
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return base::unexpected(EPIPE);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::unexpected(errno);
    }
    decoder.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

}  // namespace manager::platform::scm_wire
