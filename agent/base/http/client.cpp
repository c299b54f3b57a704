/*
 * Checks a request, readies its headers, body and files, finds the name it needs and hands the
 * result to the engine as one transfer. HttpClient is a handle on one Shared block, so its copies
 * use the same options, engine and found names. send() goes from the cheap checks to the costly
 * steps: URL, headers and body first, then compression, opening files and the name look-up, so
 * that a refusal comes before the exchange starts. Errors travel back as HttpError values.
 */
#include "base/http/client.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>

#include <boost/url/parse.hpp>

#include "base/codec/gzip.hpp"
#include "base/async/clock.hpp"
#include "base/async/timer.hpp"
#include "base/http/detail/engine.hpp"
#include "base/http/detail/names.hpp"
#include "base/http/detail/transfer.hpp"
#include "base/secret/secret.hpp"

namespace base::http {

struct HttpClient::Shared {
  ClientOptions options;
  detail::TrustStore trust;
  std::shared_ptr<detail::Engine> engine;
  // Mutable because clients hold Shared as const, yet send() and drop_connections() change the
  // names found.
  mutable detail::FoundNames names;
};

namespace {

// A variable set to nothing counts as unset and yields nullopt, not an empty path.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// OpenSSL's own variables name another trust store for the whole process;
// libcurl only honours them through its own options.
detail::TrustStore trust_store(const ClientOptions& options) {
  if (options.ca_file) return detail::TrustStore{options.ca_file->string(), std::nullopt};
  detail::TrustStore trust{environment("SSL_CERT_FILE"), environment("SSL_CERT_DIR")};
  return trust;
}

Result<void, HttpError> check_headers(const HeaderMap& headers, const std::string& url) {
  for (const Header& h : headers) {
    if (!is_valid_header_name(h.name) || !is_valid_header_value(h.value)) {
      // The name only: the value may be a credential.
      return std::unexpected(HttpError(HttpError::Kind::InvalidHeader, url,
                                       Error("field \"" + (is_valid_header_name(h.name) ? h.name : "?") + "\"")));
    }
  }
  return {};
}

Result<void, HttpError> check_url(const std::string& url, bool https_only) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::unexpected(HttpError(HttpError::Kind::InvalidUrl, url, Error(parsed.error().message())));
  const auto scheme = parsed->scheme_id();
  if (https_only && scheme != boost::urls::scheme::https) {
    return std::unexpected(HttpError(HttpError::Kind::InvalidUrl, url, Error("not an https URL")));
  }
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
    return std::unexpected(HttpError(HttpError::Kind::InvalidUrl, url, Error("not an http or https URL")));
  }
  if (!parsed->has_authority() || parsed->encoded_host().empty()) {
    return std::unexpected(HttpError(HttpError::Kind::InvalidUrl, url, Error("no host")));
  }
  return {};
}

Result<void, HttpError> check_body(const Request& request) {
  auto invalid = [&](std::string why) {
    return std::unexpected(HttpError(HttpError::Kind::InvalidRequest, request.url, Error(std::move(why))));
  };
  const bool has_body = !std::holds_alternative<std::monostate>(request.body);
  if (has_body && (request.method == Method::Get || request.method == Method::Head)) {
    return invalid("a GET or HEAD request carries no body");
  }
  if (const auto* form = std::get_if<MultipartForm>(&request.body)) {
    if (request.gzip_body) return invalid("gzip compression applies to byte bodies only");
    if (request.headers.contains("Content-Type")) return invalid("a multipart form sets its own Content-Type");
    for (const FilePart& file : form->files) {
      if (file.content_type && !is_valid_header_value(*file.content_type)) {
        return std::unexpected(HttpError(HttpError::Kind::InvalidHeader, request.url, Error("part Content-Type")));
      }
    }
  }
  return {};
}

// The client's defaults first, then the request's own fields; a field the
// request names replaces the default of that name.
HeaderMap merged_headers(const HeaderMap& defaults, const HeaderMap& own) {
  HeaderMap merged;
  for (const Header& h : defaults) {
    // Only defaults are dropped by name: with a default X-Trace and the request's own x-trace,
    // just the latter stays. Fields that the request repeats are all appended, in their order.
    if (!own.contains(h.name)) merged.append(h.name, h.value);
  }
  for (const Header& h : own) merged.append(h.name, h.value);
  return merged;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited by the request's owner
async::Awaitable<Result<void, HttpError>> open_files(Request& request) {
  auto* form = std::get_if<MultipartForm>(&request.body);
  if (form == nullptr) co_return Result<void, HttpError>{};
  for (FilePart& file : form->files) {
    auto* path = std::get_if<std::filesystem::path>(&file.content);
    if (path == nullptr) continue;
    std::filesystem::path to_open = *path;
    Result<FileBody, HttpError> opened = co_await FileBody::open(std::move(to_open));
    // FileBody::open was given only the path, so the error is built anew with the request's URL,
    // keeping its kind and cause.
    if (!opened) {
      co_return std::unexpected(
          HttpError(opened.error().kind(), request.url,
                    opened.error().cause() ? std::optional<Error>(*opened.error().cause()) : std::nullopt));
    }
    file.content = std::move(*opened);
  }
  co_return Result<void, HttpError>{};
}

// The time libcurl would have given the look-up of the exchange's name:
// the connect time and the exchange's own, whichever ends first; zero: none.
std::chrono::milliseconds lookup_limit(const ClientOptions& options, const Request& request) {
  // With a connect time of 10 s, a total of 7 s gives 7 s and a total of 0 gives 10 s; a connect
  // time of 0 and a total of 30 s give 30 s. Zero has to be tested apart, or "no limit" would win
  // as the smallest value.
  const std::chrono::milliseconds total = request.timeout.value_or(options.timeout);
  std::chrono::milliseconds limit = options.connect_timeout;
  if (total.count() != 0 && (limit.count() == 0 || total < limit)) limit = total;
  return limit;
}

async::Awaitable<Result<std::string, HttpError>> find_name_in_time(std::chrono::milliseconds limit, std::string url,
                                                                   detail::NameToFind name) {
  if (limit.count() == 0) co_return co_await detail::find_name(std::move(name), std::move(url));
  // Time outside the injected clock, as libcurl's own limits are.
  static async::SystemClock clock;
  // The limit is not zero here, so the floor of 1 ms matters only for a negative one. The URL is
  // copied, not moved, because the timeout error below still needs it.
  auto found =
      co_await async::timeout(clock, std::max(limit, std::chrono::milliseconds(1)), detail::find_name(std::move(name), url));
  if (!found) {
    // Marks that no connection was established, which callers read from connection_established().
    co_return std::unexpected(
        HttpError(HttpError::Kind::Timeout, std::move(url),
                  Error("Resolving timed out after " + std::to_string(limit.count()) + " milliseconds"))
            .before_connection());
  }
  co_return std::move(*found);
}

}  // namespace

Result<HttpClient, HttpError> HttpClient::create(async::Executor executor, ClientOptions options) {
  if (auto checked = check_headers(options.default_headers, {}); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (!is_valid_header_value(options.user_agent)) {
    return std::unexpected(HttpError(HttpError::Kind::InvalidHeader, {}, Error("field \"User-Agent\"")));
  }
  auto engine = detail::Engine::create(executor);
  if (!engine) return std::unexpected(std::move(engine.error()));
  auto shared = std::make_shared<Shared>();
  // Reads options.ca_file, so it has to come before options is moved from in the next line.
  shared->trust = trust_store(options);
  shared->options = std::move(options);
  shared->engine = std::move(*engine);
  return HttpClient(std::move(shared));
}

const ClientOptions& HttpClient::options() const { return shared_->options; }

void HttpClient::drop_connections() const {
  shared_->names.forget();
  shared_->engine->drop_connections();
}

async::Awaitable<Result<Response, HttpError>> HttpClient::send(Request request) const {
  // The coroutine's own share: after this line it no longer uses the client object, which may be
  // destroyed while the exchange is suspended.
  std::shared_ptr<const Shared> shared = shared_;
  if (auto ok = check_url(request.url, shared->options.https_only); !ok) co_return std::unexpected(std::move(ok.error()));
  if (auto ok = check_headers(request.headers, request.url); !ok) co_return std::unexpected(std::move(ok.error()));
  if (auto ok = check_body(request); !ok) co_return std::unexpected(std::move(ok.error()));
  HeaderMap merged = merged_headers(shared->options.default_headers, request.headers);
  // The old fields are wiped before the merged ones take their place, since assignment alone might
  // leave their bytes in freed memory.
  request.headers.wipe();
  request.headers = std::move(merged);

  if (request.gzip_body) {
    if (auto* bytes = std::get_if<std::string>(&request.body)) {
      auto compressed = codec::gzip(*bytes);
      if (!compressed) {
        co_return std::unexpected(
            HttpError(HttpError::Kind::BodyRead, request.url, Error::from(compressed.error())));
      }
      *bytes = std::move(*compressed);
      request.headers.set("Content-Encoding", "gzip");
    }
  }
  // Done before the look-up and the transfer, so that a file that cannot be opened fails the
  // request with no connection made.
  if (auto opened = co_await open_files(request); !opened) co_return std::unexpected(std::move(opened.error()));

  // What is left of the request may carry a credential.
  const auto wipe = [&request] {
    request.headers.wipe();
    if (auto* bytes = std::get_if<std::string>(&request.body)) wipe_string(*bytes);
  };
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::string> found_names;
  if (auto name = detail::name_to_find(request.url, &environment)) {
    if (auto kept = shared->names.fresh(*name, started)) {
      found_names.push_back(std::move(*kept));
    } else {
      // Taken before the wait, so that keep() gets the epoch in which the look-up began, even if
      // drop_connections() runs meanwhile.
      const auto epoch = shared->names.epoch();
      auto found = co_await find_name_in_time(lookup_limit(shared->options, request), request.url, *name);
      if (!found) {
        wipe();
        co_return std::unexpected(std::move(found.error()));
      }
      shared->names.keep(*name, *found, std::chrono::steady_clock::now(), epoch);
      found_names.push_back(std::move(*found));
    }
  }
  // Time the look-up took, near zero for a name kept from before; the transfer is told of it
  // because it starts only now.
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  auto transfer = detail::Transfer::make(shared->options, shared->trust, request, found_names, spent);
  // The transfer holds what it sends (and wipes it).
  wipe();
  // Tested after wipe(), so that the request is wiped also when no transfer could be made of it.
  if (!transfer) co_return std::unexpected(std::move(transfer.error()));
  std::shared_ptr<detail::Transfer> running = std::move(*transfer);
  co_await shared->engine->run(running);
  // Counts on run() returning only once the outcome is set. The outcome is moved out, so nothing
  // may read it afterwards.
  co_return std::move(*running->outcome);
}

}  // namespace base::http
