// The zone-peer endpoints: connect, disconnect, teleport and its challenge.

#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "manager/src/clients/marrowgate/answers.hpp"
#include "manager/src/clients/marrowgate/api_client.hpp"
#include "manager/src/clients/marrowgate/redact.hpp"
#include "manager/src/clients/marrowgate/url.hpp"
#include "manager/src/data_model/peer_connect.hpp"

namespace manager::clients::marrowgate {

namespace {

constexpr std::string_view kLogTarget = "manager::clients::marrowgate";

using base::async::Awaitable;

// Every answer but a 401 is read: a configuration is the success result
// whatever the status, an error form gives its error.
ApiResult<data_model::ConfigResponse> connect_result(data_model::PeerPostResponse form) {
  // One overload for each form the answer can take; a new alternative in the variant does not
  // compile until it is handled here.
  struct Visitor {
    // Despite its name this form carries a configuration, so it counts as success.
    ApiResult<data_model::ConfigResponse> operator()(data_model::ErrorMsg& f) { return std::move(f.config); }
    ApiResult<data_model::ConfigResponse> operator()(data_model::DetailError& f) {
      return std::unexpected(ApiError::detail_error(std::move(f.detail)));
    }
    ApiResult<data_model::ConfigResponse> operator()(data_model::NonFieldError& f) {
      return std::unexpected(ApiError::non_field_error(std::move(f.non_field_errors)));
    }
    ApiResult<data_model::ConfigResponse> operator()(data_model::DeviceError& f) {
      return std::unexpected(ApiError::device_error(std::move(f.device)));
    }
    ApiResult<data_model::ConfigResponse> operator()(data_model::PostureError& f) {
      return std::unexpected(ApiError::dpc_policy(std::move(f.policy)));
    }
    ApiResult<data_model::ConfigResponse> operator()(data_model::ConfigResponse& f) { return std::move(f); }
  };
  // The form is passed as an lvalue because the overloads take non-const references; they move the
  // contents out of this function's own copy.
  return std::visit(Visitor{}, form);
}

}  // namespace

// Unlike the other calls here, this one does not use require_success: an error status comes with a
// body that says why, and connect_result turns that body into the matching error. Only a 401 is
// decided by status alone.
Awaitable<ApiResult<data_model::ConfigResponse>> ApiClient::connect_peer(
    std::string public_key, data_model::Metadata metadata, std::optional<data_model::Posture> posture) const {
  data_model::PeerConnectRequest body{std::move(public_key), device_uuid_, std::move(metadata), std::move(posture)};
  base::http::Request request = base::http::Request::post_json(url("/zones/peers/connect/"), base::json::to_text(body));
  auto sent = co_await send_authorized(std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // Must come before the body is read, or a 401's body would be taken for one of the forms and the
  // caller would not learn that the session is gone.
  if (sent->status == 401) co_return std::unexpected(ApiError::logged_out());
  const std::string text = sent->text();
  // Kept in a variable because it is used twice, in the log line and in the error text. The raw
  // text must go into neither.
  const std::string shown = loggable_body(*sent);
  MG_DEBUG("connect response: {}", shown);
  auto form = data_model::deserialize_peer_post_response(text);
  if (!form) {
    // The error is logged by its receiver: it shows the body as a log line may.
    co_return std::unexpected(ApiError::other(base::Error(
        "error deserializing: '" + shown + "'", base::Error("failed to deserialize", base::Error::from(form.error())))));
  }
  co_return connect_result(std::move(*form));
}

// Looks up the session's token and hands over to the overload below. Without a valid token nothing
// is sent.
Awaitable<ApiResult<void>> ApiClient::disconnect_peer(std::string public_key) const {
  auto token = co_await get_valid_access_token();
  if (!token) co_return std::unexpected(std::move(token.error()));
  co_return co_await disconnect_peer(std::move(public_key), std::move(*token));
}

// Works with the token it is given and not with the client's session, so a caller can disconnect a
// peer with a token it already holds.
Awaitable<ApiResult<void>> ApiClient::disconnect_peer(std::string public_key, base::Secret access_token) const {
  std::string body;
  base::json::Writer writer(body);
  writer.begin_object();
  writer.key("public_key");
  writer.string(public_key);
  // The writer appends to body, so the object has to be closed before body is moved into the
  // request.
  writer.end_object();
  base::http::Request request = base::http::Request::post_json(url("/zones/peers/disconnect/"), std::move(body));
  // Set by hand, since the request goes out through send() and not send_authorized().
  request.headers.set("Authorization", "Bearer " + access_token.expose());
  auto sent = co_await send(std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // Logged before the status check, so a refused disconnect leaves its answer in the log too.
  MG_DEBUG("delete peer response: {}", loggable_body(*sent));
  auto checked = require_success(std::move(*sent));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_return ApiResult<void>{};
}

Awaitable<ApiResult<data_model::ConfigResponse>> ApiClient::teleport_peer(
    std::string public_key, std::string zone_id, std::string reason, base::Secret code, base::Secret token,
    data_model::Metadata metadata, std::optional<data_model::Posture> posture) const {
  // The order is that of the request's fields, not of the parameters: token comes before code here
  // and after it in the signature. Both are base::Secret, so the compiler would not notice a swap.
  data_model::PeerTeleportRequest body{std::move(public_key), device_uuid_,        std::move(zone_id),
                                       std::move(token),      std::move(code),     std::move(reason),
                                       std::move(metadata),   std::move(posture)};
  base::http::Request request = base::http::Request::post_json(url("/zones/peers/teleport/"), base::json::to_text(body));
  auto sent = co_await send_authorized(std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // On this endpoint a 401 is reported as a wrong MFA code, not as a lost session as in
  // connect_peer. Other failures keep the error from require_success.
  auto checked = replace_unauthorized(require_success(std::move(*sent)), ApiError::invalid_mfa());
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  const std::string text = checked->text();
  // Reached only by answers that passed the status check, unlike the log lines of connect and
  // disconnect.
  MG_DEBUG("teleport response: {}", loggable_body(*checked));
  co_return read_or_deserialization<data_model::ConfigResponse>(text);
}

Awaitable<ApiResult<data_model::ConfigResponse>> ApiClient::get_existing_teleport(std::string public_key) const {
  // The key must be encoded: in a query a bare "+" reads as a blank, so a key with "ab+/=" is sent
  // as "ab%2B%2F%3D".
  base::http::Request request =
      base::http::Request::get(url("/zones/peers/teleport/?public_key=" + form_encode(public_key)));
  auto sent = co_await send_authorized(std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto checked = require_success(std::move(*sent));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  const std::string text = checked->text();
  MG_DEBUG("existing teleport response: {}", loggable_body(*checked));
  co_return read_or_deserialization<data_model::ConfigResponse>(text);
}

Awaitable<ApiResult<ipc::MfaChallenge>> ApiClient::request_teleport_challenge() const {
  // Built field by field because this POST has neither a JSON body nor a content type to set.
  base::http::Request request;
  request.method = base::http::Method::Post;
  request.url = url("/zones/peers/teleport/challenge/");
  auto sent = co_await send_authorized(std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto checked = require_success(std::move(*sent));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  const std::string text = checked->text();
  // The challenge's token answers for the user until it is used.
  MG_DEBUG("teleport challenge response: {}", loggable_body(*checked));
  co_return read_or_deserialization<ipc::MfaChallenge>(text);
}

}  // namespace manager::clients::marrowgate
