/*
 * Runs the operations a `TenancyHandle` offers to the rest of the agent. Named requests queue a
 * command that carries a one-shot reply and wait for the loop's answer; calls to the management
 * service use the handle's client and queue a command afterwards only when the outcome concerns
 * the tenancy: LoggedIn after a login, LogOut after a LoggedOut error. The state view may bypass
 * the queue, but only while the published snapshot stays the same. Handles are taken by value, so
 * each coroutine owns its sender and client for as long as it is suspended, and a function that
 * needs the handle twice copies it first and moves it last.
 */
#include "manager/src/tenancies/tenancy_handle.hpp"

#include "base/log/log.hpp"
#include "base/log/repeats.hpp"
#include "manager/src/tenancies/tenancy.hpp"

namespace manager::tenancies {
namespace {

// Lines logged here appear under this target; the tests compare the whole line, target included.
constexpr std::string_view kLogTarget = "manager::tenancies::tenancy_handle";

using base::async::Awaitable;

// What a caller that expects an `ApiResult` gets from an ended tenancy.
ApiError closed_error() { return ApiError::other(base::Error(std::string(TenancyClosed{}.message()))); }

}  // namespace

namespace detail {
// Defined here rather than in the header so that the template `tenancy_handle_ask` logs under this
// file's target too. The doubled braces are format escapes: the line reads `SendError { .. }`.
void log_inactive_tenancy() {
  // The send error's payload is the command, which may hold what must not be
  // logged; its form is elided.
  MG_ERROR("Attempted to send message to inactive tenancy! SendError {{ .. }}");
}
void log_tenancy_closed() { MG_ERROR("{}", TenancyClosed{}.message()); }
}  // namespace detail

Awaitable<bool> tenancy_handle_send(TenancyHandle handle, TenancyCommand command) {
  // `commands()` returns a reference into `handle`, which lives in this coroutine's frame and so
  // outlasts a send that waits for room.
  if (co_await handle.commands().send(std::move(command))) co_return true;
  detail::log_inactive_tenancy();
  co_return false;
}

Awaitable<RequestResult<ConnectionView>> tenancy_connection_view(TenancyHandle handle) {
  co_return co_await tenancy_handle_request<cmd::ConnectionState>(std::move(handle));
}

Awaitable<RequestResult<ipc::Connection>> tenancy_connection_state(TenancyHandle handle) {
  auto view = co_await tenancy_connection_view(std::move(handle));
  // The request has already logged why it got no answer, so the error is passed on without a
  // second line.
  if (!view) co_return std::unexpected(view.error());
  co_return std::move(view->connection);
}

Awaitable<RequestResult<PublicKey>> tenancy_pubkey(TenancyHandle handle) {
  co_return co_await tenancy_handle_request<cmd::Pubkey>(std::move(handle));
}

Awaitable<RequestResult<EventReceiver>> tenancy_subscribe(TenancyHandle handle) {
  co_return co_await tenancy_handle_request<cmd::EventSub>(std::move(handle));
}

Awaitable<RequestResult<data_model::Metadata>> tenancy_metadata(TenancyHandle handle) {
  co_return co_await tenancy_handle_request<cmd::Metadata>(std::move(handle));
}

Awaitable<RequestResult<ipc::Settings>> tenancy_fetch_settings(TenancyHandle handle) {
  co_return co_await tenancy_handle_request<cmd::FetchSettings>(std::move(handle));
}

Awaitable<RequestResult<std::optional<data_model::MgUser>>> tenancy_get_mg_user(TenancyHandle handle) {
  co_return co_await tenancy_handle_request<cmd::GetMgUser>(std::move(handle));
}

Awaitable<RequestResult<SessionInfo>> tenancy_session_meta(TenancyHandle handle) {
  co_return co_await tenancy_handle_request<cmd::SessionMeta>(std::move(handle));
}

Awaitable<RequestResult<std::optional<data_model::TrafficData>>> tenancy_traffic_data(TenancyHandle handle) {
  co_return co_await tenancy_handle_request<cmd::TrafficData>(std::move(handle));
}

Awaitable<RequestResult<StateView>> tenancy_state_view(TenancyHandle handle) {
  // The shared facts are read between two looks at the published snapshot,
  // and used only when the same snapshot was current at both: no command
  // was queued or handled meanwhile (the loop changes some of those facts,
  // the default gateway among them, as it handles a command), so the State
  // is the tenancy as its loop stood at that instant. The wait comes before
  // the last look. Otherwise the loop answers.
  if (const std::shared_ptr<const StateSnapshot> before = handle.published_state();
      before && before->connection.shared) {
    SharedFacts shared_facts = co_await read_shared_facts(before->connection.shared);
    // The pointers are compared, not the contents: a newer snapshot with equal values still goes
    // to the loop. `before` keeps the old snapshot alive, so a new one cannot reuse its address
    // and pass for it. A pending command makes the second look null, which differs too.
    if (handle.published_state() == before) co_return state_view_from(*before, std::move(shared_facts));
  }
  // Reached without a published snapshot, without shared facts in it, or when it was replaced
  // during the read.
  co_return co_await tenancy_handle_request<cmd::State>(std::move(handle));
}

Awaitable<std::optional<data_model::DevicePosturePolicy>> tenancy_fetch_posture_policy(TenancyHandle handle) {
  auto policy = co_await tenancy_handle_request<cmd::FetchDevicePosturePolicy>(std::move(handle));
  // Two levels fold into one here: a request that failed and an answer that holds no policy both
  // give nullopt. Only the logged ERROR line tells them apart. The three look-ups below do the
  // same.
  co_return policy ? std::move(*policy) : std::nullopt;
}

Awaitable<std::optional<std::uint64_t>> tenancy_peer_id(TenancyHandle handle) {
  auto peer = co_await tenancy_handle_request<cmd::PeerId>(std::move(handle));
  co_return peer ? *peer : std::nullopt;
}

Awaitable<std::optional<wireguard::SocketAddress>> tenancy_endpoint(TenancyHandle handle) {
  auto endpoint = co_await tenancy_handle_request<cmd::Endpoint>(std::move(handle));
  co_return endpoint ? std::move(*endpoint) : std::nullopt;
}

Awaitable<std::optional<data_model::IpAddress>> tenancy_private_probe(TenancyHandle handle) {
  auto probe = co_await tenancy_handle_request<cmd::PrivateProbe>(std::move(handle));
  co_return probe ? *probe : std::nullopt;
}

Awaitable<bool> tenancy_matches_user(TenancyHandle handle, std::string uid) {
  // `tenancy_handle_request` fills in nothing but the reply, and this command also needs the uid,
  // so it brings its own builder. The builder moves `uid` out, so it can be called only once.
  auto make = [uid = std::move(uid)](base::async::oneshot::Sender<bool> reply) mutable {
    return TenancyCommand(cmd::MatchesUser{.uid = std::move(uid), .reply = Reply<bool>(std::move(reply))});
  };
  auto matches = co_await tenancy_handle_ask<bool>(std::move(handle), std::move(make));
  co_return matches.value_or(false);
}

Awaitable<std::optional<data_model::Posture>> tenancy_collect_posture(TenancyHandle handle,
                                                                     PostureCollector collect) {
  auto policy = co_await tenancy_fetch_posture_policy(std::move(handle));
  if (!policy) co_return std::nullopt;
  // With a policy but no collector the result is an empty posture, not nullopt, so
  // `tenancy_send_posture` still posts it.
  if (!collect) co_return data_model::Posture{};
  co_return co_await collect(std::move(*policy));
}

Awaitable<ApiResult<void>> tenancy_send_posture(TenancyHandle handle, PostureCollector collect) {
  auto posture = co_await tenancy_collect_posture(handle, std::move(collect));
  if (!posture) {
    MG_DEBUG("Not sending posture data because we have no policy");
    co_return ApiResult<void>{};
  }
  const ApiClient client = handle.client();
  // Read before the post, because a new login may begin while it waits. If the post starts in
  // generation 3 and fails with LoggedOut once generation 4 has begun, the LogOut names 3 and the
  // tenancy drops it instead of ending the new session.
  const std::uint64_t session = client.session_generation();
  auto posted = co_await client.post_posture(std::move(*posture));
  co_return co_await logout_on_failure(std::move(handle), session, std::move(posted));
}

Awaitable<ApiResult<data_model::DeviceResponse>> post_tenancy_metadata(TenancyHandle handle,
                                                                       data_model::Metadata metadata) {
  const ApiClient client = handle.client();
  const std::uint64_t session = client.session_generation();
  auto posted = co_await client.post_metadata(std::move(metadata));
  co_return co_await logout_on_failure(std::move(handle), session, std::move(posted));
}

Awaitable<ApiResult<data_model::DeviceResponse>> send_metadata(TenancyHandle handle) {
  auto metadata = co_await tenancy_metadata(handle);
  // Callers expect an `ApiError`, so the closed tenancy is turned into one, and nothing is posted.
  if (!metadata) co_return std::unexpected(closed_error());
  co_return co_await post_tenancy_metadata(std::move(handle), std::move(*metadata));
}

Awaitable<bool> tenancy_request_diagnostics(TenancyHandle handle, DiagnosticsAsker asker) {
  // A reference into `handle`, so its uses must stay before the move into the send below.
  const ApiClient& client = handle.client();
  // The claim is taken before anything is queued and travels inside the command, so a request made
  // while the command still waits already finds it taken.
  auto claim = DiagnosticsClaim::take(handle.diagnostics(), asker, client.clock().now(), client.session_generation());
  // False means nothing was queued, whether the claim was refused here or the send below found the
  // tenancy ended.
  if (!claim) co_return false;
  // A tenancy that has ended drops the command, and the claim with it.
  TenancyCommand command = cmd::Diagnostics{std::move(*claim)};
  co_return co_await tenancy_handle_send(std::move(handle), std::move(command));
}

namespace {

// `result` unchanged; a success first tells the tenancy it is logged in.
template <class T>
Awaitable<ApiResult<T>> logged_in_on_success(TenancyHandle handle, AccountType account, ApiResult<T> result) {
  if (result) {
    TenancyCommand command = cmd::LoggedIn{account};
    // Waits until LoggedIn is queued, so a command the caller sends after the login comes behind
    // it. The send's result is ignored: the login stands even if the tenancy has ended.
    co_await tenancy_handle_send(std::move(handle), std::move(command));
  }
  co_return result;
}

}  // namespace

// This step yields a login token and no session, so no LoggedIn is sent.
Awaitable<ApiResult<data_model::LoginToken>> tenancy_login_agent(TenancyHandle handle, std::string email) {
  const ApiClient client = handle.client();
  co_return co_await client.login_agent(std::move(email));
}

Awaitable<ApiResult<data_model::AuthResponse>> tenancy_login_password(TenancyHandle handle, std::string token,
                                                                      std::string password) {
  const ApiClient client = handle.client();
  auto login = co_await client.login_password(std::move(token), std::move(password));
  co_return co_await logged_in_on_success(std::move(handle), AccountType::Internal, std::move(login));
}

Awaitable<ApiResult<data_model::AccessToken>> tenancy_verify_mfa(TenancyHandle handle, std::string token,
                                                                 std::string code) {
  const ApiClient client = handle.client();
  auto verified = co_await client.verify_mfa(std::move(token), std::move(code));
  co_return co_await logged_in_on_success(std::move(handle), AccountType::Internal, std::move(verified));
}

Awaitable<ApiResult<data_model::AuthResponse>> tenancy_ad_login(TenancyHandle handle, std::string token,
                                                                bool used_ptr) {
  const ApiClient client = handle.client();
  auto login = co_await client.login_ad(std::move(token), used_ptr);
  co_return co_await logged_in_on_success(std::move(handle), AccountType::Azure, std::move(login));
}

// Nothing is queued, so a busy loop or a full queue does not delay the answer.
Awaitable<std::optional<std::string>> tenancy_username(TenancyHandle handle) {
  const ApiClient client = handle.client();
  co_return co_await client.api_user_name();
}

Awaitable<bool> tenancy_is_logged_in(TenancyHandle handle) {
  const ApiClient client = handle.client();
  co_return co_await client.is_logged_in();
}

Awaitable<void> forward_tunnel_events(TenancyHandle handle,
                                      base::async::broadcast::Receiver<wireguard::WgEvent> events) {
  // A tenancy whose loop is kept busy drops events as fast as the tunnel
  // sends them; the line tells how many, a few times a minute at most.
  base::log::LineRepeats repeats;
  for (;;) {
    // One event is read and queued before the next is read, which keeps the commands in the order
    // of the broadcast.
    auto event = co_await events.recv();
    if (event) {
      TenancyCommand command = cmd::TunnelEvent{std::move(*event)};
      // An ended tenancy would take none of the events that follow.
      if (!co_await tenancy_handle_send(handle, std::move(command))) co_return;
      continue;
    }
    // Any other error is a lag: it is counted and the loop reads on.
    if (event.error().kind == base::async::broadcast::RecvError::Kind::Closed) co_return;
    const std::uint64_t skipped = event.error().skipped;
    if (const auto turn = repeats.take("dropped", handle.client().clock().now(), skipped)) {
      // `left_out` adds what earlier lags lost while their lines were held back: with 4 left out
      // and 2 skipped now, the line says 6.
      MG_WARN("Dropped wg event! {}", skipped + turn.left_out);
    }
  }
}

}  // namespace manager::tenancies
