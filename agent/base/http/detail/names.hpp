#pragma once
// The name an exchange reaches, looked up by the agent itself
// (base/net/resolver.hpp) before libcurl starts and handed to libcurl as
// its answer (CURLOPT_RESOLVE): libcurl's own resolver, whose sockets
// cannot carry the agent's mark, is not asked, and TLS still checks the
// name. Private to base_http.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/async/awaitable.hpp"
#include "base/error/error.hpp"
#include "base/http/http_error.hpp"

namespace base::http::detail {

// A name libcurl would look up, and the port it would connect to there.
struct NameToFind {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const NameToFind&, const NameToFind&) = default;
};

// The process's environment as libcurl reads it: a variable's value, none
// when unset or empty.
using Environment = std::function<std::optional<std::string>(const char* name)>;

// What libcurl would look up first for `url` (an absolute http or https
// URL): its host, or, where the environment names a proxy for it by
// libcurl's variables (`no_proxy` too), the proxy's host. None for an
// address literal.
std::optional<NameToFind> name_to_find(const std::string& url, const Environment& environment);

// What the look-ups of one client found, kept a while as libcurl's own
// cache would keep it: an exchange on a kept connection then waits for no
// name server (nor fails with one that stopped answering). Forgotten when
// the client drops its connections, since the paths, and with them the
// name servers' answers, may have changed; so is the answer of a look-up
// that was under way then. Thread-safe.
class FoundNames {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kKept{60};
  // Which forgetting a look-up started after.
  using Epoch = std::uint64_t;

  // The line found for `name` less than `kKept` before `now`.
  std::optional<std::string> fresh(const NameToFind& name, Clock::time_point now) const;
  // The epoch of a look-up starting now.
  Epoch epoch() const;
  // Keeps the answer of a look-up started in `started`; nothing when the
  // names were forgotten since.
  void keep(const NameToFind& name, std::string line, Clock::time_point now, Epoch started);
  void forget();

 private:
  mutable std::mutex mutex_;
  Epoch epoch_ = 0;
  std::map<std::pair<std::string, std::uint16_t>, std::pair<std::string, Clock::time_point>> found_;
};

// Looks `name` up; the line that gives libcurl its addresses
// ("host:port:address,address"). Fails with Connect when the name is not
// found (`url`: the exchange's, for the error).
async::Awaitable<Result<std::string, HttpError>> find_name(NameToFind name, std::string url);

}  // namespace base::http::detail
