/*
 * Works out which host name has to be resolved before a request, resolves it, and remembers the
 * answer. name_to_find applies the proxy variables first and turns to the URL's own host only when
 * no proxy applies. find_name writes the addresses as one line of text, which FoundNames stores
 * with its time. A caller takes the epoch before the look-up and passes it to keep, so that an
 * answer overtaken by forget is not stored.
 */
#include "base/http/detail/names.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include "base/net/resolver.hpp"

namespace base::http::detail {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for the negative values a plain
// char may hold.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_address(const std::string& host) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(host, ec);
  return !ec;
}

// libcurl's reading of `no_proxy` for a host name: "*" excludes every
// host; each other entry (a leading dot ignored) the name itself and the
// names under it.
bool excluded_from_proxy(const std::string& host, const std::string& no_proxy) {
  const std::string name = lower(host);
  std::size_t at = 0;
  while (at < no_proxy.size()) {
    // Comma and blank both separate, so "other.test, .EXAMPLE" gives "other.test", an empty entry
    // and ".example". The last entry ends at size(), which puts `at` past the end and stops the
    // loop.
    const std::size_t end = std::min(no_proxy.find_first_of(", ", at), no_proxy.size());
    std::string entry = lower(std::string_view(no_proxy).substr(at, end - at));
    at = end + 1;
    if (entry == "*") return true;
    if (entry.starts_with('.')) entry.erase(0, 1);
    if (entry.empty()) continue;
    if (name == entry) return true;
    // The dot must stand right before the suffix: "pi.example" does not match "api.example", where
    // that character is "a". The strict size comparison keeps the index from going below zero.
    if (name.size() > entry.size() && name.ends_with(entry) && name[name.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// The proxy libcurl takes from the environment for `scheme`, if any.
std::optional<std::string> proxy_for(const std::string& scheme, const std::string& host, const Environment& environment) {
  // The lower-case variable wins when both are set. The exclusion is settled before any proxy
  // variable is read, so it holds for all_proxy as well.
  const auto no_proxy = environment("no_proxy") ? environment("no_proxy") : environment("NO_PROXY");
  if (no_proxy && excluded_from_proxy(host, *no_proxy)) return std::nullopt;
  // Only the lower-case name for http: the upper-case one may be set by a
  // web server's client for a CGI program.
  std::optional<std::string> proxy =
      scheme == "https" ? (environment("https_proxy") ? environment("https_proxy") : environment("HTTPS_PROXY"))
                        : environment("http_proxy");
  if (!proxy) proxy = environment("all_proxy") ? environment("all_proxy") : environment("ALL_PROXY");
  return proxy;
}

std::optional<NameToFind> proxy_name(const std::string& proxy) {
  // A bare "proxy.example:3128" is no URI, so it gets a scheme before parsing. A bare
  // "proxy.example" is therefore read as an http proxy and ends up with port 1080.
  const std::string with_scheme = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
  const auto parsed = boost::urls::parse_uri(with_scheme);
  if (!parsed || parsed->host_type() != boost::urls::host_type::name) return std::nullopt;
  const std::string scheme = lower(parsed->scheme());
  // libcurl's default ports of a proxy.
  std::uint16_t port = scheme == "https" ? 443 : 1080;
  if (parsed->has_port()) port = parsed->port_number();
  return NameToFind{.host = std::string(parsed->host()), .port = port};
}

}  // namespace

std::optional<NameToFind> name_to_find(const std::string& url, const Environment& environment) {
  const auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::nullopt;
  const std::string scheme = lower(parsed->scheme());
  const std::string host = parsed->host();
  // Returns even when proxy_name finds nothing: with a proxy given as an address, the URL's own
  // host is not looked up here either.
  if (const auto proxy = proxy_for(scheme, host, environment)) return proxy_name(*proxy);
  if (parsed->host_type() != boost::urls::host_type::name || is_address(host)) return std::nullopt;
  std::uint16_t port = scheme == "https" ? 443 : 80;
  if (parsed->has_port()) port = parsed->port_number();
  return NameToFind{.host = host, .port = port};
}

std::optional<std::string> FoundNames::fresh(const NameToFind& name, Clock::time_point now) const {
  const std::lock_guard lock(mutex_);
  const auto found = found_.find({name.host, name.port});
  // An answer exactly kKept old counts as stale. Stale entries stay in the map until keep
  // overwrites them or forget clears it.
  if (found == found_.end() || now - found->second.second >= kKept) return std::nullopt;
  return found->second.first;
}

FoundNames::Epoch FoundNames::epoch() const {
  const std::lock_guard lock(mutex_);
  return epoch_;
}

void FoundNames::keep(const NameToFind& name, std::string line, Clock::time_point now, Epoch started) {
  const std::lock_guard lock(mutex_);
  if (started != epoch_) return;
  found_[{name.host, name.port}] = {std::move(line), now};
}

void FoundNames::forget() {
  const std::lock_guard lock(mutex_);
  // Raised under the same lock that clears the map, so a look-up begun earlier fails the
  // comparison in keep, however late it finishes.
  ++epoch_;
  found_.clear();
}

// The parameters are taken by value because the coroutine uses them after it has been suspended,
// when the caller's own strings may be gone.
async::Awaitable<Result<std::string, HttpError>> find_name(NameToFind name, std::string url) {
  auto found = co_await net::resolve_host(name.host);
  if (!found) {
    co_return std::unexpected(HttpError(HttpError::Kind::Connect, std::move(url),
                                        Error("Could not resolve host: " + name.host, Error(found.error().message())))
                                  .before_connection());
  }
  std::string line = name.host + ":" + std::to_string(name.port) + ":";
  for (std::size_t i = 0; i < found->size(); ++i) {
    const auto& address = (*found)[i];
    if (i > 0) line += ",";
    line += address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  }
  co_return line;
}

}  // namespace base::http::detail
