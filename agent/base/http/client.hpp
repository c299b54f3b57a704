#pragma once
// The HTTPS client of the agent: libcurl driven by the async runtime, so that
// no runtime thread ever waits on the network.
//
//   auto client = HttpClient::create(runtime.executor(), {.timeout = 7s});
//   auto answer = co_await client->send(Request::get(url));
//
// HTTP/1.1 and HTTP/2 (chosen by ALPN), connections kept alive and shared by
// every request of a client and its copies (unless it is made without
// reuse), compressed answers decoded, the system's trust store (OpenSSL's:
// SSL_CERT_FILE and SSL_CERT_DIR name other ones) unless a CA file is given. A request whose task is aborted, or whose
// wait is timed out by the caller, is taken off its connection at once; the
// wait then unwinds with operation_aborted, as every wait of the runtime does.
//
// Copies share one connection pool (`drop_connections` empties it). The
// client runs on the runtime under the executor it is given, on a strand of
// its own (never the caller's). The runtime must outlive the client and
// every copy of it.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/async/awaitable.hpp"
#include "base/error/error.hpp"
#include "base/http/headers.hpp"
#include "base/http/http_error.hpp"
#include "base/http/request.hpp"
#include "base/http/response.hpp"

namespace base::http {

enum class VersionPolicy {
  // HTTP/2 where the server offers it by ALPN, else HTTP/1.1.
  Negotiate,
  // HTTP/1.1 only, without ALPN.
  Http1Only,
};

struct ClientOptions {
  // Trust only the certificates in this PEM file, in place of the system's
  // trust store.
  std::optional<std::filesystem::path> ca_file;
  // Total time of an exchange unless the request sets its own; zero: none.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Time to connect, TLS handshake included; zero: libcurl's 300 s.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Sent on every request unless the request names the same field.
  HeaderMap default_headers;
  // Empty: no User-Agent field.
  std::string user_agent;
  // Largest answer body accepted after decoding.
  std::size_t max_body_size = std::size_t{64} << 20;
  // Redirects followed per request; 0 follows none. A redirect from https
  // never leads to plain http.
  int max_redirects = 10;
  VersionPolicy version = VersionPolicy::Negotiate;
  // Only https, for a client that sends credentials: a URL of another scheme
  // fails with InvalidUrl before anything is sent, and libcurl itself is
  // allowed no other protocol, for redirects either.
  bool https_only = false;
  // False: every exchange opens a connection of its own and closes it when
  // it ends, never taking or leaving one for another (a probe that must
  // test the path the system chooses now, not one a kept connection took).
  bool reuse_connections = true;
};

namespace detail {
class Engine;
}

class HttpClient {
 public:
  // Fails with InvalidHeader for a default header that is not a valid field,
  // or with Setup when libcurl cannot be set up.
  static Result<HttpClient, HttpError> create(async::Executor executor, ClientOptions options = {});

  // Sends the request and receives the whole answer. Whatever the status,
  // an answer is a success; the errors are the kinds of HttpError.
  async::Awaitable<Result<Response, HttpError>> send(Request request) const;

  const ClientOptions& options() const;

  // For the client and every copy: no exchange sent after this call uses a
  // connection made before it. Those kept idle are closed at once, those in
  // use when their exchange ends; exchanges under way are left to finish.
  // The caller knows the network's paths changed, so that a kept connection
  // may be bound to one that is gone. The names found for those connections
  // are looked up again too.
  void drop_connections() const;

 private:
  struct Shared;
  explicit HttpClient(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<const Shared> shared_;
};

}  // namespace base::http
