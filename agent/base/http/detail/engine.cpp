#include "base/http/detail/engine.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/http/detail/transfer.hpp"
#include "base/http/detail/upload_stream.hpp"
#include "base/secret/secret.hpp"

namespace base::http::detail {

namespace asio = boost::asio;

namespace {

using Strand = asio::strand<async::Executor>;

struct Pool;

// One socket that libcurl asked us to watch. The watch releases the
// descriptor, never closes it: libcurl closes it through the engine's
// on_close, which ends the watch first.
struct SocketWatch {
  SocketWatch(const Strand& strand, curl_socket_t fd, std::weak_ptr<Pool> pool)
      : descriptor(strand, fd), fd(fd), pool(std::move(pool)) {}
  ~SocketWatch() {
    if (descriptor.is_open()) descriptor.release();
  }

  asio::posix::stream_descriptor descriptor;
  curl_socket_t fd;
  // The pool whose connection the socket is.
  std::weak_ptr<Pool> pool;
  int wanted = 0;  // CURL_POLL_IN, CURL_POLL_OUT or both
  bool reading = false;
  bool writing = false;
  bool removed = false;
};

// libcurl copies what it sends into buffers of its own (the request's head
// with a small body, the upload buffer, the list of header lines): every
// block it frees is wiped first, so that no password, one-time code or token
// it sent stays behind in freed memory. Each block carries its size in front
// of it, in a header that keeps the block's alignment.
namespace wiping {

constexpr std::size_t kHeader = alignof(std::max_align_t);

std::size_t size_of(void* block) {
  std::size_t size = 0;
  std::memcpy(&size, static_cast<unsigned char*>(block) - kHeader, sizeof size);
  return size;
}

void* allocate(std::size_t size) {
  if (size > std::numeric_limits<std::size_t>::max() - kHeader) return nullptr;
  auto* raw = static_cast<unsigned char*>(std::malloc(size + kHeader));  // NOLINT(cppcoreguidelines-no-malloc): libcurl's allocator
  if (raw == nullptr) return nullptr;
  std::memcpy(raw, &size, sizeof size);
  return raw + kHeader;
}

void release(void* block) {
  if (block == nullptr) return;
  unsigned char* raw = static_cast<unsigned char*>(block) - kHeader;
  wipe_bytes(raw, size_of(block) + kHeader);
  std::free(raw);  // NOLINT(cppcoreguidelines-no-malloc): libcurl's allocator
}

void* reallocate(void* block, std::size_t size) {
  if (block == nullptr) return allocate(size);
  void* moved = allocate(size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, std::min(size, size_of(block)));
  release(block);
  return moved;
}

char* duplicate(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(allocate(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

void* allocate_zeroed(std::size_t count, std::size_t size) {
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
  void* block = allocate(count * size);
  if (block != nullptr) std::memset(block, 0, count * size);
  return block;
}

}  // namespace wiping

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, wiping::allocate, wiping::release, wiping::reallocate,
                         wiping::duplicate, wiping::allocate_zeroed);
  });
}

// One libcurl multi handle: the transfers it runs and the connections it
// keeps for them. Transfers reuse only the connections of their own pool.
struct Pool : std::enable_shared_from_this<Pool> {
  Pool(Engine::Impl& owner, const Strand& strand) : owner(&owner), timer(strand) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() { close(); }

  // Ends every transfer left and closes every connection of the pool.
  void close() {
    if (multi == nullptr) return;
    for (auto& [easy, transfer] : active) curl_multi_remove_handle(multi, easy);
    active.clear();
    curl_multi_cleanup(multi);
    multi = nullptr;
    timer.cancel();
  }

  Engine::Impl* owner;
  CURLM* multi = nullptr;
  asio::steady_timer timer;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
};

}  // namespace

struct Engine::Impl {
  // A strand of its own on the runtime, never nested in a caller's: nested,
  // every libcurl callback would wait for whatever that caller runs.
  explicit Impl(const async::Executor& executor) : strand(asio::make_strand(async::plain_executor(executor))) {}

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* userp, void* socketp);
  static int on_close(void* userp, curl_socket_t fd);
  static int on_timer(CURLM* multi, long timeout_ms, void* userp);

  // The pool new transfers join, made when none is.
  std::shared_ptr<Pool> current_pool();
  void drop_pool();
  // Closes `pool` once it is retired and its last transfer has ended.
  void settle(const std::shared_ptr<Pool>& pool);
  std::shared_ptr<Pool> pool_of(CURL* easy) const;

  void forget(curl_socket_t fd);

  void wait(const std::shared_ptr<SocketWatch>& watch, bool read);
  void action(const std::shared_ptr<Pool>& pool, curl_socket_t fd, int flags);
  void drain(const std::shared_ptr<Pool>& pool);
  void start(const std::shared_ptr<Transfer>& transfer);
  void cancel(const std::shared_ptr<Transfer>& transfer);
  void resume(const std::shared_ptr<Transfer>& transfer);
  // No outcome: cancelled, and the caller unwinds with operation_aborted.
  static void complete(Transfer& transfer, std::optional<Result<Response, HttpError>> outcome);

  Strand strand;
  std::weak_ptr<Engine> self;
  // None until a transfer needs one, and again after a drop.
  std::shared_ptr<Pool> current;
  // Dropped pools whose transfers still run: none of their connections is
  // used by a transfer that starts later, and each closes with its last.
  std::vector<std::shared_ptr<Pool>> retired;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets;
};

Result<std::shared_ptr<Engine>, HttpError> Engine::create(const async::Executor& executor) {
  global_init();
  auto impl = std::make_unique<Impl>(executor);
  // The first pool now: an engine that cannot have one fails here, not at
  // its first request.
  if (!impl->current_pool()) return std::unexpected(HttpError(HttpError::Kind::Setup));
  std::shared_ptr<Engine> engine(new Engine(std::move(impl)));
  engine->impl_->self = engine;
  return engine;
}

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Engine::~Engine() {
  // Only reached when no request waits any more (each holds the engine), or
  // when the runtime dropped suspended requests while shutting down.
  Impl& impl = *impl_;
  if (impl.current) impl.current->close();
  for (const auto& pool : impl.retired) pool->close();
  for (auto& [fd, watch] : impl.sockets) {
    watch->removed = true;
    watch->descriptor.release();
  }
  impl.sockets.clear();
}

void Engine::drop_connections() {
  asio::post(impl_->strand, [weak = impl_->self] {
    if (auto engine = weak.lock()) engine->impl_->drop_pool();
  });
}

async::Awaitable<void> Engine::run(std::shared_ptr<Transfer> transfer) {
  std::shared_ptr<Engine> engine = shared_from_this();
  auto initiate = [engine, transfer](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto executor = asio::get_associated_executor(handler);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Engine>(engine), transfer](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        if (auto owner = weak.lock()) {
          asio::post(owner->impl_->strand, [owner, transfer] { owner->impl_->cancel(transfer); });
        }
      });
    }
    // Runs on the engine's strand; the coroutine resumes on its own executor,
    // which is also where its cancellation slot may be touched.
    transfer->complete = [handler = std::move(handler), executor, slot](boost::system::error_code ec) mutable {
      asio::post(executor, [handler = std::move(handler), slot, ec]() mutable {
        slot.clear();
        std::move(handler)(ec);
      });
    };
    asio::post(engine->impl_->strand, [engine, transfer] { engine->impl_->start(transfer); });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(std::move(initiate),
                                                                                         asio::use_awaitable);
}

std::shared_ptr<Pool> Engine::Impl::current_pool() {
  if (current) return current;
  auto pool = std::make_shared<Pool>(*this, strand);
  pool->multi = curl_multi_init();
  if (pool->multi == nullptr) return nullptr;
  curl_multi_setopt(pool->multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
  curl_multi_setopt(pool->multi, CURLMOPT_SOCKETDATA, pool.get());
  curl_multi_setopt(pool->multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
  curl_multi_setopt(pool->multi, CURLMOPT_TIMERDATA, pool.get());
  current = std::move(pool);
  return current;
}

void Engine::Impl::drop_pool() {
  std::shared_ptr<Pool> dropped = std::move(current);
  current.reset();
  if (!dropped) return;
  if (dropped->active.empty()) {
    dropped->close();
    return;
  }
  retired.push_back(std::move(dropped));
}

void Engine::Impl::settle(const std::shared_ptr<Pool>& pool) {
  if (pool == current || !pool->active.empty()) return;
  const auto it = std::find(retired.begin(), retired.end(), pool);
  if (it == retired.end()) return;
  retired.erase(it);
  pool->close();
}

std::shared_ptr<Pool> Engine::Impl::pool_of(CURL* easy) const {
  if (current && current->active.contains(easy)) return current;
  for (const auto& pool : retired) {
    if (pool->active.contains(easy)) return pool;
  }
  return nullptr;
}

void Engine::Impl::forget(curl_socket_t fd) {
  auto it = sockets.find(fd);
  if (it == sockets.end()) return;
  std::shared_ptr<SocketWatch> watch = std::move(it->second);
  sockets.erase(it);
  watch->removed = true;
  watch->wanted = 0;
  // Cancels its waits and takes the descriptor out of the reactor.
  watch->descriptor.release();
}

int Engine::Impl::on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
  Pool& pool = *static_cast<Pool*>(userp);
  Impl& impl = *pool.owner;
  if (what == CURL_POLL_REMOVE) {
    impl.forget(fd);
    return 0;
  }
  std::shared_ptr<SocketWatch>& watch = impl.sockets[fd];
  if (!watch) {
    try {
      watch = std::make_shared<SocketWatch>(impl.strand, fd, pool.weak_from_this());
    } catch (const std::exception&) {
      impl.sockets.erase(fd);
      return -1;
    }
  }
  watch->wanted = what;
  // Keep a reference: `wait` may not touch the map entry.
  std::shared_ptr<SocketWatch> current = watch;
  if ((what & CURL_POLL_IN) != 0 && !current->reading) impl.wait(current, true);
  if ((what & CURL_POLL_OUT) != 0 && !current->writing) impl.wait(current, false);
  return 0;
}

// libcurl closes a socket without always telling on_socket first: the
// watch must leave the reactor while the number is still this socket's.
// Once closed, another thread may get the same number and register it, and
// a late release would take that registration away instead.
int Engine::Impl::on_close(void* userp, curl_socket_t fd) {
  Impl& impl = *static_cast<Impl*>(userp);
  impl.forget(fd);
  // Closed through Asio, as every descriptor of the base layer is: the
  // descriptor joins the reactor for a moment and leaves it as it closes.
  boost::system::error_code ec;
  asio::posix::stream_descriptor descriptor(impl.strand);
  (void)descriptor.assign(fd, ec);
  if (ec) return 1;
  return descriptor.close(ec) ? 1 : 0;
}

int Engine::Impl::on_timer(CURLM*, long timeout_ms, void* userp) {
  Pool& pool = *static_cast<Pool*>(userp);
  if (timeout_ms < 0) {
    pool.timer.cancel();
    return 0;
  }
  // Only re-arms: acting from inside this callback would re-enter libcurl.
  pool.timer.expires_after(std::chrono::milliseconds(timeout_ms));
  pool.timer.async_wait(
      [weak = pool.owner->self, weak_pool = pool.weak_from_this()](const boost::system::error_code& ec) {
        if (ec) return;
        auto engine = weak.lock();
        auto timed = weak_pool.lock();
        if (engine && timed) engine->impl_->action(timed, CURL_SOCKET_TIMEOUT, 0);
      });
  return 0;
}

void Engine::Impl::wait(const std::shared_ptr<SocketWatch>& watch, bool read) {
  (read ? watch->reading : watch->writing) = true;
  const auto type = read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write;
  // Arming a wait re-checks the descriptor's readiness, so data that libcurl
  // left unread is reported again (level-triggered, as libcurl expects).
  watch->descriptor.async_wait(type, [weak = self, watch, read](const boost::system::error_code& ec) {
    // Nothing of the watch is touched once the engine is gone: its
    // destructor may be releasing the descriptor on another thread.
    auto engine = weak.lock();
    if (!engine) return;
    (read ? watch->reading : watch->writing) = false;
    if (watch->removed || ec == asio::error::operation_aborted) return;
    auto pool = watch->pool.lock();
    if (!pool) return;
    Impl& impl = *engine->impl_;
    const int mask = read ? CURL_POLL_IN : CURL_POLL_OUT;
    if ((watch->wanted & mask) == 0) return;
    impl.action(pool, watch->fd, ec ? CURL_CSELECT_ERR : (read ? CURL_CSELECT_IN : CURL_CSELECT_OUT));
    if (!watch->removed && (watch->wanted & mask) != 0 && !(read ? watch->reading : watch->writing)) {
      impl.wait(watch, read);
    }
  });
}

void Engine::Impl::action(const std::shared_ptr<Pool>& pool, curl_socket_t fd, int flags) {
  // A pool closed meanwhile has nothing left to drive.
  if (pool->multi == nullptr) return;
  int running = 0;
  curl_multi_socket_action(pool->multi, fd, flags, &running);
  drain(pool);
}

void Engine::Impl::drain(const std::shared_ptr<Pool>& pool) {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(pool->multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    const CURLcode code = message->data.result;
    auto it = pool->active.find(easy);
    if (it == pool->active.end()) continue;
    std::shared_ptr<Transfer> transfer = std::move(it->second);
    pool->active.erase(it);
    Result<Response, HttpError> outcome = transfer->finish(code);
    curl_multi_remove_handle(pool->multi, easy);
    complete(*transfer, std::move(outcome));
  }
  settle(pool);
}

void Engine::Impl::start(const std::shared_ptr<Transfer>& transfer) {
  if (transfer->finished) return;
  const std::shared_ptr<Pool> pool = current_pool();
  if (!pool) {
    complete(*transfer, std::unexpected(HttpError(HttpError::Kind::Setup, transfer->url())));
    return;
  }
  std::weak_ptr<Transfer> weak_transfer = transfer;
  for (const auto& upload : transfer->uploads()) {
    upload->attach(strand, [weak = self, weak_transfer] {
      auto engine = weak.lock();
      auto resumed = weak_transfer.lock();
      if (engine && resumed) engine->impl_->resume(resumed);
    });
  }
  // The connection keeps these when the transfer is done with it: every
  // connection of this engine's is closed through it.
  curl_easy_setopt(transfer->easy(), CURLOPT_CLOSESOCKETFUNCTION, &Impl::on_close);
  curl_easy_setopt(transfer->easy(), CURLOPT_CLOSESOCKETDATA, this);
  const CURLMcode rc = curl_multi_add_handle(pool->multi, transfer->easy());
  if (rc != CURLM_OK) {
    complete(*transfer, std::unexpected(HttpError(HttpError::Kind::Setup, transfer->url(),
                                                  Error(curl_multi_strerror(rc)))));
    return;
  }
  transfer->added = true;
  pool->active.emplace(transfer->easy(), transfer);
}

void Engine::Impl::cancel(const std::shared_ptr<Transfer>& transfer) {
  if (transfer->finished) return;
  const std::shared_ptr<Pool> pool = transfer->added ? pool_of(transfer->easy()) : nullptr;
  if (pool) {
    pool->active.erase(transfer->easy());
    curl_multi_remove_handle(pool->multi, transfer->easy());
  }
  complete(*transfer, std::nullopt);
  if (pool) settle(pool);
}

void Engine::Impl::resume(const std::shared_ptr<Transfer>& transfer) {
  if (transfer->finished || !transfer->added) return;
  const std::shared_ptr<Pool> pool = pool_of(transfer->easy());
  if (!pool) return;
  // A pause asked for by a part's read callback may not have reached the
  // transfer yet: when libcurl's form reader has already produced bytes in
  // that same read (a boundary, the part's header fields), it sends those and
  // keeps the pause in the part, pausing the transfer only at its next read.
  // A continue before then changes nothing and would leave that pause in
  // place for good (the stall of a file part sent at once over a kept-alive
  // connection). Pausing first makes the continue always clear it.
  curl_easy_pause(transfer->easy(), CURLPAUSE_SEND);
  curl_easy_pause(transfer->easy(), CURLPAUSE_CONT);
  drain(pool);
}

void Engine::Impl::complete(Transfer& transfer, std::optional<Result<Response, HttpError>> outcome) {
  transfer.finished = true;
  const bool cancelled = !outcome.has_value();
  transfer.outcome = std::move(outcome);
  auto resume_caller = std::move(transfer.complete);
  transfer.complete = nullptr;
  if (resume_caller) resume_caller(cancelled ? asio::error::operation_aborted : boost::system::error_code());
}

}  // namespace base::http::detail
