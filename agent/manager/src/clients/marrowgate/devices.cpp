// The device, company and policy endpoints.

#include "base/codec/diagnostic.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "manager/src/clients/marrowgate/answers.hpp"
#include "manager/src/clients/marrowgate/api_client.hpp"
#include "manager/src/clients/marrowgate/redact.hpp"
#include "manager/src/clients/marrowgate/url.hpp"

namespace manager::clients::marrowgate {

namespace {

// Log lines from this file start with this text, and the endpoint tests match lines such as "DEBUG
// manager::clients::marrowgate: control policy status: 200 OK" in full, so a change here has to be
// made there too.
constexpr std::string_view kLogTarget = "manager::clients::marrowgate";

using base::async::Awaitable;

}  // namespace

// The company id is not a parameter: it comes from the stored session and becomes part of the
// path. The token is therefore taken first, and the session is then read on its own to get the id.
Awaitable<ApiResult<data_model::CompanyResponse>> ApiClient::get_company() const {
  auto token = co_await get_valid_access_token();
  if (!token) co_return std::unexpected(std::move(token.error()));
  std::optional<std::string> company;
  {
    // The local pointer keeps the lock alive while this coroutine is suspended. The id is copied
    // out so that the read lock is released at the end of the block and is not held across the
    // HTTP request.
    std::shared_ptr<SessionLock> lock = session_;
    auto slot = co_await lock->read();
    if (*slot) company = (*slot)->company;
  }
  // Logged out on another task since the token was taken.
  if (!company) co_return std::unexpected(ApiError::other(base::Error("no company id")));

  base::http::Request request = base::http::Request::get(url("/companies/" + percent_encode(*company) + "/"));
  request.headers.set("Authorization", "Bearer " + token->expose());
  auto sent = co_await send(std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto checked = require_success(std::move(*sent));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto answer = base::json::from_text<data_model::CompanyResponse>(checked->body);
  // A body that does not parse is reported as a transport error of kind Decode, naming the URL
  // that answered, unlike the other calls here, which report Deserialization. An HTML page with
  // status 200 ends up here.
  if (!answer) {
    co_return std::unexpected(ApiError::transport(
        base::http::HttpError::decode_error(checked->effective_url, base::Error::from(answer.error()))));
  }
  co_return std::move(*answer);
}

Awaitable<ApiResult<std::optional<data_model::AgentControlPolicy>>> ApiClient::get_control_policy() const {
  base::http::Request request = base::http::Request::get(url("/devices/policy/me/"));
  auto sent = co_await send_authorized(std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  MG_DEBUG("control policy status: {}", status_text(sent->status));
  // Both refusals leave before the body is read or logged, so a 403 adds just the status line to
  // the log.
  if (sent->status == 401 || sent->status == 403) co_return std::unexpected(ApiError::unauthorized());
  // No policy is a successful answer with an empty optional, so callers have to tell it apart from
  // an error.
  if (sent->status == 404) co_return std::optional<data_model::AgentControlPolicy>();
  // The text is copied here because require_success takes the answer by move further down, while
  // the policy is parsed from this copy.
  const std::string text = sent->text();
  MG_DEBUG("control policy response: {}", loggable_body(text, sent->headers.get("Content-Type").value_or("")));
  // Whatever an error answer holds, it is no policy: an error body read with
  // every key at its default would read as an all-default policy.
  auto checked = require_success(std::move(*sent));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto policy = read_or_deserialization<data_model::AgentControlPolicy>(text);
  if (!policy) co_return std::unexpected(std::move(policy.error()));
  co_return std::optional<data_model::AgentControlPolicy>(std::move(*policy));
}

Awaitable<ApiResult<data_model::DeviceResponse>> ApiClient::post_metadata(data_model::Metadata metadata) const {
  base::http::Request request = base::http::Request::post_json(url("/devices/"), base::json::to_text(metadata));
  auto sent = co_await send_authorized(std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto checked = require_success(std::move(*sent));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  const std::string text = checked->text();
  // The log gets the loggable form of the body, while the parsing below uses the full text.
  MG_DEBUG("metadata response: {}", loggable_body(*checked));
  co_return read_or_deserialization<data_model::DeviceResponse>(text);
}

Awaitable<ApiResult<void>> ApiClient::post_posture(data_model::Posture posture) const {
  // The uuid is encoded as a single path segment: "a/b" becomes "a%2Fb" and cannot add a level to
  // the path.
  base::http::Request request = base::http::Request::post_json(
      url("/device_posture/device/" + percent_encode(device_uuid_) + "/"), base::json::to_text(posture));
  auto sent = co_await send_authorized(std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // Logged before the status is checked, so that a rejected report also leaves its status and body
  // in the log.
  MG_DEBUG("posture result: status: {}\n{}", status_text(sent->status), body_outcome(*sent));
  auto checked = require_success(std::move(*sent));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_return ApiResult<void>{};
}

Awaitable<ApiResult<data_model::S3UrlResponse>> ApiClient::get_debug_report_url() const {
  MG_DEBUG("Starting request for presigned S3 url");
  base::http::Request request =
      base::http::Request::get(url("/devices/debug-report/" + percent_encode(device_uuid_) + "/"));
  // Sent with plain send and no bearer token, so a debug report address can be had while logged
  // out.
  auto sent = co_await send(std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto checked = require_success(std::move(*sent));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  const std::string text = checked->text();
  MG_DEBUG("s3 result: {}", base::codec::diagnostic(loggable_body(*checked)));
  co_return read_or_deserialization<data_model::S3UrlResponse>(text);
}

}  // namespace manager::clients::marrowgate
