#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "manager/src/platform/unique_fd.hpp"
#include "manager/src/platform/pipe_socket.hpp"
#include "manager/src/platform/trusted_folders.hpp"

namespace manager::platform {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;

constexpr int kBacklog = 255;
constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kSocketMode = 0666;

PipeIoError from_error_code(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return PipeIoError::from_errno(ec.value());
  if (ec == asio::error::eof) return PipeIoError::early_eof();
  return PipeIoError{.code = 0, .text = ec.message()};
}

PipeIoError refusal(int err, std::string text) { return PipeIoError{.code = err, .text = std::move(text)}; }

// The folder must not let anyone but the agent's user replace the socket,
// nor anyone else change a folder on the way to it. Everything after this
// check is done through the descriptor of the folder checked.
base::Result<UniqueFd, PipeIoError> open_directory(const std::filesystem::path& dir) {
  auto opened = open_trusted_directory(dir, {"pipe folder", {}}, kDirectoryMode);
  if (opened) return std::move(*opened);
  const FolderError& error = opened.error();
  int code = EPERM;
  switch (error.kind()) {
    case FolderError::Kind::NotADirectory: code = ENOTDIR; break;
    case FolderError::Kind::SymbolicLink: code = ELOOP; break;
    case FolderError::Kind::NotAbsolute:
    case FolderError::Kind::Unusable: code = EINVAL; break;
    default: break;
  }
  std::string text = error.message();
  if (const base::Error* cause = error.cause()) text += ": " + cause->message();
  return std::unexpected(refusal(code, std::move(text)));
}

// The name of `name` in the folder open as `dir`, as a socket address:
// through the process's own view of the descriptor, so that the socket is
// made in (or reached in) the folder checked whatever its path names now.
base::Result<sockaddr_un, PipeIoError> socket_address(const UniqueFd& dir, const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = fmt::format("/proc/self/fd/{}/{}", dir.get(), name);
  if (text.size() >= sizeof address.sun_path) return std::unexpected(PipeIoError::from_errno(ENAMETOOLONG));
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Whether a process listens on the socket at `address`.
bool listener_answers(const sockaddr_un& address) {
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe) return false;
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  // A listener whose backlog is full still owns the name.
  return errno == EAGAIN || errno == EINPROGRESS;
}

// Clears the way for a new socket `name` in `dir`: nothing there, or the
// socket of a process that ended. A live listener or anything but a socket
// stays. `path` names it in messages.
base::Result<void, PipeIoError> clear_leftover(const UniqueFd& dir, const std::string& name,
                                               const std::filesystem::path& path) {
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(PipeIoError::from_errno(errno));
  }
  if (!S_ISSOCK(st.st_mode)) {
    return std::unexpected(refusal(EEXIST, fmt::format("{} exists and is not a socket", path.string())));
  }
  auto address = socket_address(dir, name);
  if (!address) return std::unexpected(address.error());
  if (listener_answers(*address)) {
    return std::unexpected(refusal(EADDRINUSE, fmt::format("another process listens on {}", path.string())));
  }
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(PipeIoError::from_errno(errno));
  }
  return {};
}

// What an abort's cancellation does to a wait, also for a wait on a socket
// that was closed under it: the task unwinds as from every other wait.
[[noreturn]] void unwind_as_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

// The sockets of one connection, a descriptor for each half, shared by the
// halves and the connection's closer. The closer runs on any thread, while
// a half's task may be waiting on its socket on the connection's loop, so
// every use of a socket object is made under the mutex: starting a wait,
// cancelling it (never through Asio's own handler on the task's slot,
// which reads the socket's state while a close changes it), writing in
// place. A socket closed here has no descriptor any more, so nothing a half
// does later can reach a socket that took its number since.
class PipeSockets final : public std::enable_shared_from_this<PipeSockets> {
 public:
  PipeSockets(Socket read, Socket write) : read_(std::move(read)), write_(std::move(write)) {}

  using Outcome = std::tuple<boost::system::error_code, std::size_t>;

  base::async::Awaitable<Outcome> async_read_some(std::span<std::uint8_t> buffer) {
    return guarded(read_, [buffer](Socket& socket, auto handler) {
      socket.async_read_some(asio::buffer(buffer.data(), buffer.size()), std::move(handler));
    });
  }

  base::async::Awaitable<Outcome> async_write_some(std::span<const std::uint8_t> bytes) {
    return guarded(write_, [bytes](Socket& socket, auto handler) {
      socket.async_write_some(asio::buffer(bytes.data(), bytes.size()), std::move(handler));
    });
  }

  // What the write socket takes at once.
  std::size_t write_in_place(std::span<const std::uint8_t> bytes, boost::system::error_code& ec) {
    const std::lock_guard lock(mutex_);
    return write_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
  }

  // Lets a write in place that would wait fail at once instead; false when
  // the socket refuses.
  bool make_writes_non_blocking() {
    const std::lock_guard lock(mutex_);
    boost::system::error_code ec;
    (void)write_.non_blocking(true, ec);
    return !ec;
  }

  void shutdown() {
    const std::lock_guard lock(mutex_);
    if (read_.is_open()) ::shutdown(read_.native_handle(), SHUT_RDWR);
  }

  // Closes both sockets; their waits complete as cancelled.
  void close() {
    const std::lock_guard lock(mutex_);
    boost::system::error_code ignored;
    (void)read_.close(ignored);
    (void)write_.close(ignored);
  }

  // Only the closer closes them.
  bool closed() const {
    const std::lock_guard lock(mutex_);
    return !read_.is_open();
  }

 private:
  // Starts `start(socket, handler)` under the mutex, the wait's cancellation
  // reaching the socket under the mutex too.
  template <class Start>
  base::async::Awaitable<Outcome> guarded(Socket& socket, Start start) {
    auto token = asio::as_tuple(asio::use_awaitable);
    return asio::async_initiate<decltype(token), void(boost::system::error_code, std::size_t)>(
        [this, &socket, start = std::move(start)](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          const std::lock_guard lock(mutex_);
          if (slot.is_connected()) {
            slot.assign([weak = weak_from_this(), &socket](asio::cancellation_type type) {
              constexpr auto kCancels =
                  asio::cancellation_type::terminal | asio::cancellation_type::partial | asio::cancellation_type::total;
              if ((type & kCancels) == asio::cancellation_type::none) return;
              const std::shared_ptr<PipeSockets> self = weak.lock();
              if (!self) return;
              const std::lock_guard lock(self->mutex_);
              boost::system::error_code ignored;
              (void)socket.cancel(ignored);
            });
          }
          start(socket, asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(handler)));
        },
        token);
  }

  mutable std::mutex mutex_;
  Socket read_;
  Socket write_;
};

class UnixPipeCloser final : public PipeCloser {
 public:
  explicit UnixPipeCloser(std::weak_ptr<PipeSockets> sockets) : sockets_(std::move(sockets)) {}

  void close() override {
    if (const std::shared_ptr<PipeSockets> sockets = sockets_.lock()) sockets->close();
  }

 private:
  std::weak_ptr<PipeSockets> sockets_;
};

class UnixReadHalf final : public PipeReadHalf {
 public:
  explicit UnixReadHalf(std::shared_ptr<PipeSockets> sockets) : sockets_(std::move(sockets)) {}

  base::async::Awaitable<base::Result<std::size_t, PipeIoError>> read_some(std::span<std::uint8_t> buffer) override {
    auto [ec, n] = co_await sockets_->async_read_some(buffer);
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) {
      // An abort's cancellation unwinds the task as every other wait does.
      if (ec == asio::error::operation_aborted || sockets_->closed()) unwind_as_aborted();
      co_return std::unexpected(from_error_code(ec));
    }
    co_return n;
  }

  void shutdown() override { sockets_->shutdown(); }

 private:
  std::shared_ptr<PipeSockets> sockets_;
};

// Writes the socket takes at once, one after another, before a write goes
// through the runtime's queue all the same (see write_some).
constexpr int kImmediateWrites = 16;

class UnixWriteHalf final : public PipeWriteHalf {
 public:
  // Lets a write that would wait fail at once instead (the asynchronous
  // write is not affected). A socket that refuses never writes in place,
  // so no thread of the runtime can block on it.
  explicit UnixWriteHalf(std::shared_ptr<PipeSockets> sockets)
      : sockets_(std::move(sockets)), write_in_place_(sockets_->make_writes_non_blocking()) {}

  base::async::Awaitable<base::Result<std::size_t, PipeIoError>> write_some(
      std::span<const std::uint8_t> bytes) override {
    // What the socket takes at once is written here and now. An asynchronous
    // write that completes at once still hands its completion to the
    // runtime's queue, where an idle thread is woken to resume the writer:
    // a hand-off between threads for every reply. Every few writes one goes
    // through the queue anyway, so that a writer kept busy still lets the
    // rest of its task's work (an abort) in.
    if (write_in_place_ && immediate_writes_ < kImmediateWrites) {
      boost::system::error_code ec;
      const std::size_t n = sockets_->write_in_place(bytes, ec);
      if (!ec) {
        ++immediate_writes_;
        co_return n;
      }
      if (sockets_->closed()) unwind_as_aborted();
      if (ec != asio::error::would_block && ec != asio::error::try_again) co_return std::unexpected(from_error_code(ec));
    }
    immediate_writes_ = 0;
    auto [ec, n] = co_await sockets_->async_write_some(bytes);
    if (ec) {
      if (ec == asio::error::operation_aborted || sockets_->closed()) unwind_as_aborted();
      co_return std::unexpected(from_error_code(ec));
    }
    co_return n;
  }

 private:
  std::shared_ptr<PipeSockets> sockets_;
  bool write_in_place_ = false;
  int immediate_writes_ = 0;
};

class UnixPipeListener final : public PipeListener {
 public:
  explicit UnixPipeListener(Acceptor acceptor) : acceptor_(std::move(acceptor)) {}

  base::async::Awaitable<base::Result<AcceptedPipe, PipeIoError>> accept(base::async::Executor on) override {
    // Accepted straight onto `on`'s event loop, so that the connection's
    // readiness wakes the thread that serves it.
    auto [ec, socket] = co_await acceptor_.async_accept(on, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      co_return std::unexpected(from_error_code(ec));
    }
    co_return split(std::move(socket));
  }

 private:
  base::Result<AcceptedPipe, PipeIoError> split(Socket socket) {
    AcceptedPipe pipe;
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer) {
      pipe.peer = PeerCredentials{.pid = static_cast<std::uint32_t>(peer.pid), .uid = peer.uid};
    }
    // Each half gets a descriptor of its own: the read and the write task
    // then never touch one socket object at the same time.
    UniqueFd write_fd(::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0));
    if (!write_fd) return std::unexpected(PipeIoError::from_errno(errno));
    boost::system::error_code ec;
    Socket write_socket(socket.get_executor());
    (void)write_socket.assign(asio::local::stream_protocol(), write_fd.get(), ec);
    if (ec) return std::unexpected(from_error_code(ec));
    write_fd.release();
    auto sockets = std::make_shared<PipeSockets>(std::move(socket), std::move(write_socket));
    pipe.closer = std::make_shared<UnixPipeCloser>(sockets);
    pipe.read = std::make_unique<UnixReadHalf>(sockets);
    pipe.write = std::make_unique<UnixWriteHalf>(std::move(sockets));
    return pipe;
  }

  Acceptor acceptor_;
};

class UnixPipeEndpoint final : public PipeEndpoint {
 public:
  UnixPipeEndpoint(std::filesystem::path directory, std::string name)
      : directory_(std::move(directory)), name_(std::move(name)), path_(directory_ / name_) {}

  base::Result<std::unique_ptr<PipeListener>, PipeIoError> open(const base::async::Executor& executor) override {
    auto dir = open_directory(directory_);
    if (!dir) return std::unexpected(dir.error());
    if (auto ok = clear_leftover(*dir, name_, path_); !ok) return std::unexpected(ok.error());

    // The socket is bound under a staging name and takes its own only once
    // it listens: a tray that finds the name is never refused by a socket
    // that does not listen yet.
    const std::string staging = name_ + ".new";
    auto staging_address = socket_address(*dir, staging);
    if (!staging_address) return std::unexpected(staging_address.error());
    // One a start that failed half-way left; the folder is the agent's own.
    ::unlinkat(dir->get(), staging.c_str(), 0);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(PipeIoError::from_errno(errno));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*staging_address), sizeof *staging_address) != 0) {
      return std::unexpected(PipeIoError::from_errno(errno));
    }
    if (::fchmodat(dir->get(), staging.c_str(), kSocketMode, 0) != 0 || ::listen(fd.get(), kBacklog) != 0) {
      const int err = errno;
      ::unlinkat(dir->get(), staging.c_str(), 0);
      return std::unexpected(PipeIoError::from_errno(err));
    }
    // Never over a name another process took meanwhile, as bind would not.
    if (::renameat2(dir->get(), staging.c_str(), dir->get(), name_.c_str(), RENAME_NOREPLACE) != 0) {
      const int err = errno;
      ::unlinkat(dir->get(), staging.c_str(), 0);
      if (err == EEXIST) {
        return std::unexpected(refusal(EADDRINUSE, fmt::format("another process listens on {}", path_.string())));
      }
      return std::unexpected(PipeIoError::from_errno(err));
    }
    struct stat st {};
    if (::fstatat(dir->get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(PipeIoError::from_errno(errno));
    }
    remember(std::move(*dir), st);
    boost::system::error_code ec;
    Acceptor acceptor(executor);
    (void)acceptor.assign(asio::local::stream_protocol(), fd.get(), ec);
    if (ec) {
      remove();
      return std::unexpected(from_error_code(ec));
    }
    fd.release();
    return std::make_unique<UnixPipeListener>(std::move(acceptor));
  }

  void remove() override {
    std::lock_guard lock(mutex_);
    if (!created_) return;
    struct stat st {};
    // An inode number can be reused at once for a socket made after ours;
    // the change time tells the two apart.
    if (::fstatat(directory_fd_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_dev == created_->st_dev && st.st_ino == created_->st_ino &&
        st.st_ctim.tv_sec == created_->st_ctim.tv_sec && st.st_ctim.tv_nsec == created_->st_ctim.tv_nsec) {
      ::unlinkat(directory_fd_.get(), name_.c_str(), 0);
    }
    created_.reset();
    directory_fd_.reset();
  }

 private:
  void remember(UniqueFd directory, const struct stat& st) {
    std::lock_guard lock(mutex_);
    directory_fd_ = std::move(directory);
    created_ = st;
  }

  std::filesystem::path directory_;
  std::string name_;
  std::filesystem::path path_;
  std::mutex mutex_;
  // The folder the socket was made in, while it is there.
  UniqueFd directory_fd_;
  std::optional<struct stat> created_;
};

}  // namespace

std::string PipeIoError::message() const {
  if (code == 0) return text;
  return fmt::format("{} (os error {})", text, code);
}

PipeIoError PipeIoError::from_errno(int err) {
  char buffer[256];
  return PipeIoError{.code = err, .text = ::strerror_r(err, buffer, sizeof buffer)};
}

PipeIoError PipeIoError::early_eof() { return PipeIoError{.code = 0, .text = "early eof"}; }

PipeIoError PipeIoError::write_zero() { return PipeIoError{.code = 0, .text = "failed to write whole buffer"}; }

std::shared_ptr<PipeEndpoint> make_pipe_endpoint(std::string_view pipe_name, std::filesystem::path directory) {
  return std::make_shared<UnixPipeEndpoint>(std::move(directory), pipe_socket_name(pipe_name));
}

}  // namespace manager::platform
