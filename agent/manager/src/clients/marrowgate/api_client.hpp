#pragma once
// One tenancy's client of the management service: its base URL, the device
// uuid (sent as "X-Agent-Uuid" on every request), the tenancy's user id (or
// "default"), the storage handle, one HTTP client (7 s per request, no
// redirects followed) and the signed-in user's session behind an
// asynchronous read-write lock.
//
//   auto client = co_await new_api_client(executor, storage, config.api_base_url(), uuid, uid);
//   auto policy = co_await client->get_control_policy();
//
// Copies are clones: they copy the texts and share the HTTP client (its
// connections) and the session. A copy must outlive each call made on it;
// a task that calls the service keeps its own copy.
//
// Requests that need a signed-in user take the bearer token from
// `get_valid_access_token` right before they are sent; it refreshes a token
// that expires within five minutes, one refresh per session at a time, and
// stores the new pair. The session lock is held only to read and to store,
// never across a request, so that a logout never waits for a refresh and a
// refresh that ends after the logout stores nothing. Lock order: the refresh
// turn, then the session lock, then the database's.
// The client never clears the session on its own: a `LoggedOut` result is
// the tenancy's to act on. Only 2xx answers are read as success records;
// no operation repeats a request (see retry.hpp).
//
// Secrets never reach a log line: answers that carry tokens are logged with
// "redacted" in their place, and no request body is logged.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/awaitable.hpp"
#include "base/async/clock.hpp"
#include "base/async/mutex.hpp"
#include "base/async/rw_lock.hpp"
#include "base/async/task.hpp"
#include "base/error/error.hpp"
#include "base/http/client.hpp"
#include "base/secret/secret.hpp"
#include "ipc/records.hpp"
#include "manager/src/clients/marrowgate/api_error.hpp"
#include "manager/src/clients/marrowgate/session.hpp"
#include "manager/src/clients/marrowgate/session_ends.hpp"
#include "manager/src/data_model/agent_control_policy.hpp"
#include "manager/src/data_model/company.hpp"
#include "manager/src/data_model/login.hpp"
#include "manager/src/data_model/metadata.hpp"
#include "manager/src/data_model/posture.hpp"
#include "manager/src/data_model/routing_policy.hpp"
#include "manager/src/data_model/s3_url_response.hpp"
#include "manager/src/data_model/zone_config.hpp"
#include "manager/src/storage/storage.hpp"

namespace manager::clients::marrowgate {

template <class T>
using ApiResult = base::Result<T, ApiError>;

struct ApiClientOptions {
  // Trust only this CA (tests); none: the system's trust store.
  std::optional<std::filesystem::path> ca_file;
  // Total time of each request: connecting, sending, the whole answer.
  std::chrono::milliseconds timeout{std::chrono::seconds(7)};
};

class ApiClient {
 public:
  using SessionSlot = std::optional<ApiSession>;
  using SessionLock = base::async::RwLock<SessionSlot>;

  const std::string& base_url() const { return base_url_; }
  const std::string& device_uuid() const { return device_uuid_; }
  const std::string& uid() const { return uid_; }
  const storage::Storage& storage() const { return storage_; }
  const base::http::HttpClient& web_client() const { return web_client_; }
  base::async::Clock& clock() const { return *clock_; }
  // The session, shared by every clone. Held for writing only across a
  // `save_session` or the logout's clearing and deletion of the row; never
  // while the database mutex is held.
  SessionLock& session_lock() const { return *session_; }

  // ---- session ----

  base::async::Awaitable<bool> is_logged_in() const;
  // The number of the session in place, shared by every clone: a sign-in
  // and a logout advance it, a refresh does not. A request's LoggedOut tells
  // of the session it began in only while this has not moved since.
  std::uint64_t session_generation() const { return session_generation_->load(); }
  using SessionNames = marrowgate::SessionNames;
  // From one read of the session.
  base::async::Awaitable<SessionNames> session_names() const;
  base::async::Awaitable<std::optional<std::string>> api_user_name() const;
  base::async::Awaitable<std::optional<std::string>> api_user_id() const;

  // The access token, refreshed first when it expires within 300 s.
  // LoggedOut without a session; a failed refresh's error unchanged. A
  // refresh answer without a refresh token keeps the current one; one that
  // arrives after the session was cleared or replaced is dropped.
  base::async::Awaitable<ApiResult<base::Secret>> get_valid_access_token() const;
  // The access token as it is, never refreshed; LoggedOut without a session.
  base::async::Awaitable<ApiResult<base::Secret>> access_token_in_hand() const;

  // POST "/token/refresh/". LoggedOut for 401, Other "response was not OK"
  // for any other answer but 2xx, Transport for sending and reading.
  base::async::Awaitable<ApiResult<data_model::AccessToken>> refresh_tokens(base::Secret refresh_token) const;

  // What `save_session` does when the new pair decodes but cannot be stored.
  enum class OnStoreFailure {
    // Keep the new session in memory (a refresh: the service may have
    // retired the old refresh token) and succeed.
    KeepInMemory,
    // Leave the slot as it was and fail (a login).
    Fail,
  };

  // Decodes `pair`, upserts it into the `session` table and puts the session
  // into `slot` (held under the write lock). A pair that does not decode is
  // logged ("Failed to decode token: ") and changes nothing.
  base::async::Awaitable<ApiResult<void>> save_session(base::async::WriteGuard<SessionSlot>& slot,
                                                       data_model::AccessToken pair,
                                                       OnStoreFailure on_store_failure) const;

  // ---- logins ----

  // POST "/login/agent/": the account kind of a user name.
  base::async::Awaitable<ApiResult<data_model::LoginToken>> login_agent(std::string email) const;
  // POST "/login/pw/" with the look-up's token.
  base::async::Awaitable<ApiResult<data_model::AuthResponse>> login_password(base::Secret token,
                                                                             base::Secret password) const;
  // POST "/login/ad/" with an identity token.
  base::async::Awaitable<ApiResult<data_model::AuthResponse>> login_ad(base::Secret token, bool used_ptr) const;
  // The two logins' shared part: Unauthorized for 401, RequiresMfa or
  // RequiresEnrollment carrying the answer, else the session is stored (a
  // pair that cannot be decoded or stored fails the login). `body`, the
  // JSON text, holds secrets: it is sent, never logged, and wiped by the
  // HTTP client once sent.
  base::async::Awaitable<ApiResult<data_model::AuthResponse>> login(std::string url, std::string body) const;
  // POST "/login/mfa/": InvalidMfa for 401; the pair is stored.
  base::async::Awaitable<ApiResult<data_model::AccessToken>> verify_mfa(base::Secret token, base::Secret code) const;
  // Clears the session and deletes its stored row under the session's lock,
  // so that neither a refresh nor a sign-in can be stored in between and be
  // taken for the ended session. With `of_session` (a session generation),
  // only that session ends: when a sign-in has replaced it since, nothing
  // is done and the result is none. Otherwise the result is whether the
  // logout outlives this run (storage::delete_session).
  //
  // With a token, the service is told with the token in hand, after
  // `deletion` when one is given (a peer deletion made with that token), by
  // the client's one task that tells it of ended sessions (session_ends.hpp),
  // started in `background` (the caller's, so that it ends with the caller)
  // when none runs. The logout does not wait for it; it never refreshes and
  // never stores a session.
  base::async::Awaitable<std::optional<bool>> logout(
      base::async::TaskSet& background, std::optional<std::uint64_t> of_session = std::nullopt,
      std::optional<base::async::Awaitable<void>> deletion = std::nullopt) const;
  // Tells the service of the sessions ended here (logged out of, or
  // replaced by a sign-in) that it has not been told of, in the client's one
  // task for that, started in `background` when none runs.
  void tell_ended_sessions(base::async::TaskSet& background) const;

  // Where the logins put a new session in place: none (the default) puts it
  // at once (`store_sign_in`, a replaced session of another account queued
  // to be ended); otherwise the route does, and the login's outcome is the
  // route's. The tenancy routes its client's sign-ins through its command
  // loop, which ends what another account held in the same step. Set once,
  // before the first login; shared by every clone.
  using SignInRoute = std::function<base::async::Awaitable<ApiResult<void>>(data_model::AccessToken)>;
  void route_sign_ins(SignInRoute route) const { *sign_in_route_ = std::move(route); }
  // Puts a sign-in's pair in place as the session (failing as a login does
  // when it cannot be stored) and advances the generation. A replaced
  // session of the same account (the same user of the same company) is
  // queued to be ended at the service; the access token of one of another
  // account is given back instead: what that account held is the caller's
  // to end first, then its session (`end_session`).
  base::async::Awaitable<ApiResult<std::optional<base::Secret>>> store_sign_in(data_model::AccessToken pair) const;
  // Queues the end at the service of the session of `token`, after
  // `deletion` when one is given, and tells the service (tell_ended_sessions).
  void end_session(base::Secret token, std::optional<base::async::Awaitable<void>> deletion,
                   base::async::TaskSet& background) const;

  // ---- device, company and policy ----

  base::async::Awaitable<ApiResult<data_model::CompanyResponse>> get_company() const;
  // None when the service has no policy for the device (404).
  base::async::Awaitable<ApiResult<std::optional<data_model::AgentControlPolicy>>> get_control_policy() const;
  base::async::Awaitable<ApiResult<data_model::DeviceResponse>> post_metadata(data_model::Metadata metadata) const;
  base::async::Awaitable<ApiResult<void>> post_posture(data_model::Posture posture) const;
  // Sent without a bearer token.
  base::async::Awaitable<ApiResult<data_model::S3UrlResponse>> get_debug_report_url() const;

  // ---- zone peers ----

  base::async::Awaitable<ApiResult<data_model::ConfigResponse>> connect_peer(
      std::string public_key, data_model::Metadata metadata, std::optional<data_model::Posture> posture) const;
  base::async::Awaitable<ApiResult<void>> disconnect_peer(std::string public_key) const;
  // The same with a token taken earlier, for a deletion that must outlive
  // the session (logout).
  base::async::Awaitable<ApiResult<void>> disconnect_peer(std::string public_key, base::Secret access_token) const;
  base::async::Awaitable<ApiResult<data_model::ConfigResponse>> teleport_peer(
      std::string public_key, std::string zone_id, std::string reason, base::Secret code, base::Secret token,
      data_model::Metadata metadata, std::optional<data_model::Posture> posture) const;
  base::async::Awaitable<ApiResult<data_model::ConfigResponse>> get_existing_teleport(std::string public_key) const;
  base::async::Awaitable<ApiResult<ipc::MfaChallenge>> request_teleport_challenge() const;

  // ---- paged lists ----

  // Every page, following `next` on the management service's own scheme,
  // host and port only, at most 1000 pages.
  base::async::Awaitable<ApiResult<std::vector<ipc::Zone>>> get_teleport_targets() const;
  base::async::Awaitable<ApiResult<std::vector<data_model::RoutingPolicy>>> get_routing_policies() const;

  // ---- diagnostics ----

  // Posts the package to a new presigned (https) target as a multipart form,
  // streamed from disk, without the session's token.
  base::async::Awaitable<ApiResult<void>> upload_diagnostic_file(std::filesystem::path package) const;

 private:
  friend base::async::Awaitable<base::Result<ApiClient, base::Error>> new_api_client(
      base::async::Executor executor, storage::Storage storage, std::string base_url, std::string device_uuid,
      std::string uid, base::async::ClockRef clock, ApiClientOptions options);

  ApiClient(std::string base_url, std::string device_uuid, std::string uid, storage::Storage storage,
            base::http::HttpClient web_client, std::shared_ptr<SessionLock> session, base::async::Clock* clock)
      : base_url_(std::move(base_url)),
        device_uuid_(std::move(device_uuid)),
        uid_(std::move(uid)),
        storage_(std::move(storage)),
        web_client_(std::move(web_client)),
        session_(std::move(session)),
        refresh_turn_(std::make_shared<base::async::Mutex<>>()),
        session_generation_(std::make_shared<std::atomic<std::uint64_t>>(0)),
        session_ends_(std::make_shared<SessionEnds>()),
        sign_in_route_(std::make_shared<SignInRoute>()),
        clock_(clock) {}

  std::string url(std::string_view path) const { return base_url_ + std::string(path); }

  // Sends `request`; a failure of the HTTP layer is Transport.
  base::async::Awaitable<ApiResult<base::http::Response>> send(base::http::Request request) const;
  // Adds the bearer token first; the token getter's error ends it unsent.
  base::async::Awaitable<ApiResult<base::http::Response>> send_authorized(base::http::Request request) const;

  template <class T>
  base::async::Awaitable<ApiResult<std::vector<T>>> get_paged(std::string first_path) const;

  // A sign-in's pair becomes the session, through the route when there is
  // one (route_sign_ins), else by `store_sign_in`.
  base::async::Awaitable<ApiResult<void>> sign_in(data_model::AccessToken pair) const;

  std::string base_url_;
  std::string device_uuid_;
  std::string uid_;
  storage::Storage storage_;
  base::http::HttpClient web_client_;
  std::shared_ptr<SessionLock> session_;
  // Serialises the refreshes of the session, shared like it.
  std::shared_ptr<base::async::Mutex<>> refresh_turn_;
  // Advanced under the session's write lock.
  std::shared_ptr<std::atomic<std::uint64_t>> session_generation_;
  // The ended sessions the service is still to be told of, shared like the
  // session.
  std::shared_ptr<SessionEnds> session_ends_;
  // Shared like the session; empty: none.
  std::shared_ptr<SignInRoute> sign_in_route_;
  base::async::Clock* clock_;
};

// Creates a tenancy's client with the session stored for `uid` (or, when the
// user has no row, the previous version's tokens, handed out once per
// process). An unreadable row is logged and the client starts logged out;
// tokens that do not decode leave it logged out silently. Fails with
// "invalid uuid" for a uuid that is not a valid header value, and with
// "Unable to create http client". `clock` gives the wall time for token
// expiry; it must outlive the client and its copies.
base::async::Awaitable<base::Result<ApiClient, base::Error>> new_api_client(
    base::async::Executor executor, storage::Storage storage, std::string base_url, std::string device_uuid,
    std::string uid, base::async::ClockRef clock, ApiClientOptions options = {});

// The service-side logout: GET `url` with the token, its status logged, its
// body unread, failures logged and dropped.
base::async::Awaitable<void> server_logout(std::string url, base::Secret access_token,
                                           base::http::HttpClient web_client);

}  // namespace manager::clients::marrowgate
