/*
 * Opens a Unix stream socket to the agent, directly or through a short-lived child that has taken
 * another account's ids, and exchanges length-prefixed frames over it. Messages go out as complete
 * frames; incoming bytes collect in one buffer, from which whole frames are cut and decoded. That
 * buffer may hold the start of later frames, so it belongs to the connection and moves with it.
 * Time limits become absolute deadlines, which the polls and reads of one receive share. Failures
 * come back as a ClientError whose kind tells a timeout, a closed pipe and a malformed frame
 * apart.
 */
#include "tray_client.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/codec/diagnostic.hpp"
#include "ipc/frame.hpp"
#include "ipc/pipe_name.hpp"
#include "manager/src/platform/pipe_directory.hpp"

namespace mg_tray {
namespace {

using Clock = std::chrono::steady_clock;

ClientError error(ClientError::Kind kind, std::string text) { return ClientError{kind, std::move(text)}; }

// The caller passes `err` in, since a cleanup call between the failure and this one could change
// errno.
ClientError from_errno(ClientError::Kind kind, std::string_view what, int err) {
  return ClientError{.kind = kind, .text = fmt::format("{}: {}", what, std::strerror(err)), .os_error = err};
}

// No value when the path and its terminating null do not fit in sun_path: with the 108 bytes Linux
// has there, 107 is the longest path.
std::optional<sockaddr_un> address_of(const std::filesystem::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket.native().size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, socket.c_str(), socket.native().size() + 1);
  return address;
}

// A connected socket, or the errno of the failing step.
int connect_socket(const sockaddr_un& address, int& fd) {
  fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Saved before close(), which may set errno itself.
    const int err = errno;
    ::close(fd);
    fd = -1;
    return err;
  }
  return 0;
}

// Most significant byte first, whatever the host's byte order: 00 00 01 02 gives 258.
std::uint32_t read_length(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// Rounds down to whole milliseconds and stops at 0, because poll() takes a negative time as "wait
// without limit".
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

std::filesystem::path default_socket_path() {
  return manager::platform::pipe_directory() / manager::platform::pipe_socket_name(ipc::kPipeName);
}

Result<TrayClient> TrayClient::connect(const std::filesystem::path& socket) {
  auto address = address_of(socket);
  if (!address) return std::unexpected(error(ClientError::Kind::Connect, "socket path too long"));
  int fd = -1;
  if (const int err = connect_socket(*address, fd); err != 0) {
    return std::unexpected(from_errno(ClientError::Kind::Connect, socket.string(), err));
  }
  return TrayClient(fd, ::getpid());
}

Result<TrayClient> TrayClient::connect_as(const std::filesystem::path& socket, uid_t uid, gid_t gid) {
  auto address = address_of(socket);
  if (!address) return std::unexpected(error(ClientError::Kind::Connect, "socket path too long"));
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return std::unexpected(from_errno(ClientError::Kind::Connect, "socketpair", errno));
  }
  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    ::close(pair[0]);
    ::close(pair[1]);
    return std::unexpected(from_errno(ClientError::Kind::Connect, "fork", err));
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on: the parent may have threads.
    ::close(pair[0]);
    int err = 0;
    int fd = -1;
    // The order matters: setuid gives up the root rights that the other two calls need, so the
    // groups go first. A step that fails skips the rest, and fd stays -1.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
      err = errno;
    } else {
      err = connect_socket(*address, fd);
    }
    // One byte does two jobs: it reports the child's errno (0 on success), and it is the ordinary
    // data a stream socket needs for a descriptor to travel with.
    char status = static_cast<char>(err);
    iovec io{.iov_base = &status, .iov_len = 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    // Without a socket the message has no control part, and the status byte alone tells the parent
    // why.
    if (fd >= 0) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
    ::_exit(::sendmsg(pair[1], &message, 0) == 1 ? 0 : 1);
  }
  ::close(pair[1]);
  char status = 0;
  iovec io{.iov_base = &status, .iov_len = 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // The parent has closed its copy of the sending end, so a child that dies before sending gives 0
  // here instead of a wait without end. Close-on-exec does not travel with a descriptor, hence the
  // flag.
  const ssize_t got = ::recvmsg(pair[0], &message, MSG_CMSG_CLOEXEC);
  ::close(pair[0]);
  int child_status = 0;
  ::waitpid(child, &child_status, 0);
  int fd = -1;
  if (got == 1) {
    if (cmsghdr* header = CMSG_FIRSTHDR(&message);
        header != nullptr && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
      std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    }
  }
  // With a status byte the error is the child's own; without one there is nothing to report but
  // EIO.
  if (fd < 0) {
    return std::unexpected(
        from_errno(ClientError::Kind::Connect, fmt::format("{} as uid {}", socket.string(), uid), got == 1 ? status : EIO));
  }
  return TrayClient(fd, child);
}

// The source is left with -1, so its destructor closes nothing. Bytes already read go along, or
// the new owner would start in the middle of a frame.
TrayClient::TrayClient(TrayClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), peer_pid_(other.peer_pid_), buffer_(std::move(other.buffer_)) {}

TrayClient& TrayClient::operator=(TrayClient&& other) noexcept {
  // Moving onto itself would otherwise close the socket being kept.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    peer_pid_ = other.peer_pid_;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

TrayClient::~TrayClient() { close(); }

void TrayClient::close() {
  // fd_ is -1 afterwards, so a second close, or the destructor after an explicit one, does
  // nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<void> TrayClient::send(const ipc::MessageWrapper& wrapper) {
  std::vector<std::uint8_t> frame;
  // The frame is built before the first write, so a refused message leaves nothing on the pipe.
  if (!ipc::append_frame(wrapper, frame)) return std::unexpected(error(ClientError::Kind::Protocol, "message too long"));
  return send_bytes(frame);
}

Result<void> TrayClient::send_bytes(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL a closed peer shows as an EPIPE error instead of a SIGPIPE that ends the
    // process. The kernel may take part of the bytes: of 1000 with 600 taken, the loop sends the
    // other 400.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(from_errno(ClientError::Kind::Io, "write", errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> TrayClient::fill(std::size_t n, Clock::time_point deadline) {
  while (buffer_.size() < n) {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    // The time left is worked out anew on each round, so interruptions and small pieces do not
    // stretch the limit. After the deadline the wait is 0, which still picks up data that is
    // already there.
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(from_errno(ClientError::Kind::Io, "poll", errno));
    }
    if (ready == 0) return std::unexpected(error(ClientError::Kind::Timeout, "timed out"));
    std::uint8_t chunk[16 * 1024];
    const ssize_t got = ::read(fd_, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Linux reports a reset, not an end of file, when the peer closes a Unix socket with unread
      // data in it.
      if (errno == ECONNRESET) return std::unexpected(error(ClientError::Kind::Closed, "closed by the agent"));
      return std::unexpected(from_errno(ClientError::Kind::Io, "read", errno));
    }
    if (got == 0) return std::unexpected(error(ClientError::Kind::Closed, "closed by the agent"));
    // May add more than `n` asked for; the surplus stays for the next call. After a timeout the
    // partial frame stays too, and a later receive carries on with it.
    buffer_.insert(buffer_.end(), chunk, chunk + got);
  }
  return {};
}

Result<std::vector<std::uint8_t>> TrayClient::receive_frame(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  if (auto ok = fill(ipc::kFrameHeaderSize, deadline); !ok) return std::unexpected(ok.error());
  const std::uint32_t length = read_length(buffer_.data());
  // Checked before waiting for the payload, so a bad length cannot make the buffer grow. The
  // header is not removed: a further receive meets the same error.
  if (length > ipc::kMaxPayloadSize) {
    return std::unexpected(error(ClientError::Kind::Protocol, fmt::format("frame of {} bytes", length)));
  }
  if (auto ok = fill(ipc::kFrameHeaderSize + length, deadline); !ok) return std::unexpected(ok.error());
  std::vector<std::uint8_t> payload(buffer_.begin() + ipc::kFrameHeaderSize,
                                    buffer_.begin() + ipc::kFrameHeaderSize + length);
  // With a header of H bytes and a length of 5, H + 5 bytes go; what follows is the next frame's
  // start.
  buffer_.erase(buffer_.begin(), buffer_.begin() + ipc::kFrameHeaderSize + length);
  return payload;
}

Result<ipc::MessageWrapper> TrayClient::receive(std::chrono::milliseconds timeout) {
  auto payload = receive_frame(timeout);
  if (!payload) return std::unexpected(payload.error());
  // The frame has left the buffer by now, so after one that does not decode the next call starts
  // at the following frame.
  auto wrapper = ipc::deserialize_message_wrapper(*payload);
  if (!wrapper) return std::unexpected(error(ClientError::Kind::Protocol, wrapper.error().message()));
  return std::move(*wrapper);
}

Result<ipc::MessageWrapper> TrayClient::receive_until(const std::function<bool(const ipc::MessageWrapper&)>& wanted,
                                                      std::chrono::milliseconds timeout,
                                                      const std::function<void(const ipc::MessageWrapper&)>& skipped) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    auto next = receive(std::chrono::milliseconds(remaining_ms(deadline)));
    // Errors end the search as well, a timeout among them.
    if (!next || wanted(*next)) return next;
    if (skipped) skipped(*next);
  }
}

bool TrayClient::wait_closed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // Emptied on each round, since fill() returns at once while a byte is buffered and would not
    // see the end. Frames received but not yet taken are lost.
    buffer_.clear();
    auto more = fill(1, deadline);
    // A timeout or a failed read gives false.
    if (!more) return more.error().kind == ClientError::Kind::Closed;
  }
}

std::string text_of(const ipc::Message& message) { return base::codec::diagnostic(message); }

}  // namespace mg_tray
