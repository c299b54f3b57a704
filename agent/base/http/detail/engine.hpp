#pragma once
// libcurl's multi-socket interface driven by Asio: every curl_multi call runs
// on one strand of its own on the runtime; sockets that libcurl opens are watched by the reactor and
// its time-outs by one timer. Private to base_http.

#include <memory>

#include "base/async/awaitable.hpp"
#include "base/error/error.hpp"
#include "base/http/http_error.hpp"

namespace base::http::detail {

class Transfer;

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  static Result<std::shared_ptr<Engine>, HttpError> create(const async::Executor& executor);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs `transfer` until it ends; `transfer->outcome` then holds the result.
  // A cancellation of the calling coroutine (task abort, timeout) takes it
  // off its connection at once and unwinds the caller with operation_aborted,
  // as every wait of the runtime does.
  async::Awaitable<void> run(std::shared_ptr<Transfer> transfer);

  // No transfer that starts after this call uses a connection made before
  // it: those that are idle are closed now, those in use once their
  // transfer ends. Transfers already running go on as they are.
  void drop_connections();

  struct Impl;

 private:
  explicit Engine(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace base::http::detail
