// Teleport requests: the zones the user may move to, a one-time challenge,
// and the move itself, asked of the management service through the
// tenancy's client. An accepted move is handed to the tenancy like a
// fetched configuration.

#include "base/codec/diagnostic.hpp"
#include "base/codec/escape.hpp"
#include "base/log/log.hpp"
#include "manager/src/adapters/client_interface/message_handler.hpp"
#include "manager/src/adapters/client_interface/request_handlers.hpp"
#include "manager/src/clients/marrowgate/retry.hpp"
#include "manager/src/wireguard/config.hpp"

namespace manager::adapters::client_interface::requests {

using base::async::Awaitable;
namespace cmd = tenancies::cmd;

namespace {

constexpr std::string_view kLogTarget = kRequestsLogTarget;

// The teleport request's answer from the management service; an error text
// for the tray when the tenancy could not provide its part.
Awaitable<base::Result<ApiResult<data_model::ConfigResponse>, std::string>> ask_teleport(
    std::shared_ptr<ClientContext> context, ipc::msg::PeerTeleport request) {
  // The reference stays valid across the awaits below because this coroutine's own `context`
  // parameter keeps the ClientContext, and the tenancy handle inside it, alive.
  const tenancies::TenancyHandle& tenancy = context->tenancy;
  auto metadata = co_await tenancies::tenancy_metadata(tenancy);
  if (!metadata) co_return std::unexpected(std::string(metadata.error().message()));
  // Posture is optional here, unlike the metadata before it and the key after it: a failed
  // collection does not end the request, and an empty Posture is sent in its place.
  auto posture = co_await tenancies::tenancy_collect_posture(tenancy, context->collect_posture);
  auto key = co_await tenancies::tenancy_pubkey(tenancy);
  if (!key) co_return std::unexpected(std::string(key.error().message()));
  // The two layers of the return type keep failures apart: the outer error is a text saying the
  // tenancy could not supply its part and nothing was asked of the service, while the inner result
  // is the service's own answer, good or bad.
  co_return co_await tenancy.client().teleport_peer(wireguard::encode_wireguard_key(*key), std::move(request.zone_id),
                                                    std::move(request.reason), std::move(request.code),
                                                    std::move(request.token), std::move(*metadata),
                                                    posture.value_or(data_model::Posture{}));
}

}  // namespace

Awaitable<void> peer_teleport(std::shared_ptr<ClientContext> context, ipc::msg::PeerTeleport request,
                              std::uint32_t id) {
  // Copied first, because the request is moved into ask_teleport on the next line and the log line
  // at the end still needs the zone.
  const std::string zone = request.zone_id;
  auto answer = co_await ask_teleport(context, std::move(request));
  // Only the two failure branches below put an error in the outcome; an accepted move leaves it as
  // constructed, and that is what the tray is sent.
  ipc::TeleportOutcome outcome;
  if (!answer) {
    outcome = std::unexpected(std::move(answer.error()));
  } else if (!*answer) {
    // The outer result is good here and the inner one is not: the service refused the move or the
    // call failed, so the API error is turned into a text fit for the tray.
    outcome = std::unexpected(clients::marrowgate::user_error_text(answer->error()));
  } else {
    // Connect first, so that the tenancy wants the tunnel up when the zone's
    // configuration arrives.
    tenancies::TenancyCommand connect = cmd::Connect{};
    co_await send_to_tenancy(*context, std::move(connect));
    // The first dereference opens the outer result and the second the service's answer, whose
    // configuration is moved out; nothing may read `answer` after this.
    tenancies::TenancyCommand config = cmd::ConfigResponse{tenancies::ConfigFetchResult(std::move(**answer))};
    co_await send_to_tenancy(*context, std::move(config));
  }
  // Both log texts are made before the outcome is moved into the reply. Their lengths together are
  // what the log budget is asked for: a zone text of 10 characters and a result of 50 ask for 60.
  // A spent budget drops only the log line, and the reply is still sent.
  const std::string logged_zone = base::codec::log_text(zone);
  const std::string result = base::codec::cut_log_text(base::codec::diagnostic(outcome));
  if (context->may_log(logged_zone.size() + result.size())) MG_INFO("Teleport request {}: {}", logged_zone, result);
  ipc::pipe_send_reply(context->connection, ipc::msg::TeleportResult{std::move(outcome)}, id);
}

Awaitable<void> query_teleport_targets(std::shared_ptr<ClientContext> context, std::uint32_t id) {
  // The client is held by value and copied into the lambda, so every attempt made by retry_request
  // has its own copy to call.
  const clients::marrowgate::ApiClient client = context->tenancy.client();
  auto targets = co_await clients::marrowgate::retry_request(client.clock(),
                                                             [client] { return client.get_teleport_targets(); });
  // Stays empty when the fetch fails. The tray still gets its reply, with no zones in it, and the
  // reason goes only to the log.
  std::vector<ipc::Zone> zones;
  if (targets) {
    zones = std::move(*targets);
  } else if (const std::string why = base::codec::diagnostic(targets.error()); context->may_log(why.size())) {
    MG_WARN("Unable to get tp targets {}", why);
  }
  // Asks with 0 because the line holds only a count and no text of variable length.
  if (context->may_log(0)) MG_INFO("Sending {} teleport targets", zones.size());
  ipc::pipe_send_reply(context->connection, ipc::msg::TeleportTargets{std::move(zones)}, id);
}

// Makes no request itself: the caller has already turned the service's answer into an outcome,
// whose error is the text meant for the tray. The outcome is returned unchanged, so the caller can
// assign it back and send it.
ipc::TeleportChallengeResult fetch_teleport_challenge(const ClientContext& context,
                                                      ipc::TeleportChallengeResult outcome) {
  if (!outcome && context.may_log(outcome.error().size())) MG_WARN("Error fetching tp challenge {}", outcome.error());
  return outcome;
}

Awaitable<void> request_teleport_challenge(std::shared_ptr<ClientContext> context, std::uint32_t id) {
  // Asked once, without the retry_request wrapper that the target list uses.
  auto challenge = co_await context->tenancy.client().request_teleport_challenge();
  ipc::TeleportChallengeResult outcome =
      challenge ? ipc::TeleportChallengeResult(std::move(*challenge))
                : ipc::TeleportChallengeResult(std::unexpected(clients::marrowgate::user_error_text(challenge.error())));
  outcome = fetch_teleport_challenge(*context, std::move(outcome));
  ipc::pipe_send_reply(context->connection, ipc::msg::TeleportChallenge{std::move(outcome)}, id);
}

}  // namespace manager::adapters::client_interface::requests
