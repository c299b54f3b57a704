/*
 * Sorts HTTP answers into usable responses and `ApiError`s, and trims URLs and bodies for the log.
 * `error_from_response` picks the error from the status and then the body; `require_success`
 * builds on it and also turns away a status that it let through but that is not 2xx. Under
 * `UrlInLogs::WithoutQuery`, the query is cut before the URL reaches a log line or an error.
 */
#include "manager/src/clients/marrowgate/answers.hpp"

#include <fmt/format.h>

#include "base/codec/diagnostic.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "manager/src/clients/marrowgate/redact.hpp"
#include "manager/src/data_model/peer_connect.hpp"

namespace manager::clients::marrowgate {

namespace {

constexpr std::string_view kLogTarget = "manager::clients::marrowgate::error";

}  // namespace

bool is_success_status(int status) { return status >= 200 && status < 300; }

std::string status_text(int status) {
  const auto phrase = base::http::reason_phrase(status);
  return fmt::format("{:03} {}", status, phrase ? *phrase : std::string_view("<unknown status code>"));
}

// Cuts at whichever of `?` and `#` comes first: "/a?b#c" becomes "/a". With neither, `end` is
// `npos` and the whole URL is kept.
std::string without_query(std::string_view url) {
  const std::size_t end = url.find_first_of("?#");
  return std::string(url.substr(0, end));
}

// Builds a new error with the shortened URL: a status error keeps its status, any other its kind
// and a copy of its cause, if it has one.
base::http::HttpError without_query(const base::http::HttpError& error) {
  std::string url = without_query(error.url());
  if (const auto status = error.status()) return base::http::HttpError::status_error(*status, std::move(url));
  return base::http::HttpError(error.kind(), std::move(url),
                               error.cause() != nullptr ? std::optional<base::Error>(*error.cause()) : std::nullopt);
}

std::string body_outcome(const base::http::Response& response) {
  // The body arrived whole with the answer, so its reading cannot fail here.
  const base::Result<std::string, base::Error> read = loggable_body(response);
  return base::codec::diagnostic(read);
}

base::Result<base::http::Response, ApiError> error_from_response(base::http::Response response, UrlInLogs urls) {
  // 401 and 403 are settled by the status alone, before the body is read, so a detail message sent
  // with them is not used.
  if (response.status == 401) return std::unexpected(ApiError::unauthorized());
  if (response.status == 403) return std::unexpected(ApiError::forbidden());
  if (!response.is_error_status()) return response;

  const std::string url =
      urls == UrlInLogs::WithoutQuery ? without_query(response.effective_url) : response.effective_url;
  const std::string text = response.text();
  auto status_error = base::http::HttpError::status_error(response.status, url);

  // Tried at every remaining error status and ahead of the posture form, so a 400 body that parses
  // as both is reported as a detail error.
  if (auto detail = base::json::from_text<data_model::DetailError>(text)) {
    MG_DEBUG("Error detail {}: '{}'", url, base::codec::diagnostic(*detail));
    return std::unexpected(ApiError::detail_error(std::move(detail->detail)));
  }
  if (response.status == 400) {
    if (auto posture = base::json::from_text<data_model::PostureError>(text)) {
      return std::unexpected(ApiError::dpc_policy(std::move(posture->policy)));
    }
  }
  // Whatever the service echoes of a request (a field it refused) stays out.
  MG_DEBUG("Error text {}: '{}'", url, loggable_body(text, response.headers.get("Content-Type").value_or("")));
  return std::unexpected(ApiError::transport(std::move(status_error)));
}

base::Result<base::http::Response, ApiError> require_success(base::http::Response response, UrlInLogs urls) {
  auto checked = error_from_response(std::move(response), urls);
  if (!checked || is_success_status(checked->status)) return checked;
  std::string url = urls == UrlInLogs::WithoutQuery ? without_query(checked->effective_url) : checked->effective_url;
  return std::unexpected(ApiError::transport(base::http::HttpError::status_error(checked->status, std::move(url))));
}

}  // namespace manager::clients::marrowgate
