/*
 * Joins the JSON texts of a zone configuration and of the server channel's frames, and reads
 * values back out of what the fake service recorded. peer_config_changed_frame wraps what
 * zone_config_json returns, so an answer and a push made from one ZoneConfig agree, and
 * device_public_key finds its value with json_member.
 */
#include "support/flows.hpp"

#include <regex>

#include "support/fake_mg/tokens.hpp"

namespace acceptance {

namespace {

std::string str(std::string_view text) { return std::string(text); }

}  // namespace

std::string zone_config_json(const ZoneConfig& config) {
  using Peer = tests::support::TunnelPeer;
  // json_quote brings its own quotes, so the text below has none around this value, and a bare
  // null can stand for a missing key.
  const std::string key = config.interface_public_key ? fake_mg::json_quote(*config.interface_public_key) : "null";
  return R"({"id":1,"interface":{"address":")" + str(World::kAgentTunnelAddress) + R"(","dns":[")" +
         str(World::kNameServer) + R"("],"mtu":)" + std::to_string(config.mtu) + R"(,"dns_suffix":)" +
         fake_mg::json_quote(config.dns_suffix) + R"(,"public_key":)" + key + R"(},"peer":{"public_key":")" +
         str(Peer::kPeerPublicKey) + R"(","endpoint":")" + str(Peer::kEndpoint) +
         R"(","allowed_ips":["0.0.0.0/0"]},"public_probe":)" + fake_mg::json_quote(config.public_probe) +
         R"(,"private_probe":")" + str(World::kPeerTunnelAddress) +
         R"(","is_quarantined":false,"is_teleported":false,"zone_id":"zone-1","zone_name":"Main"})";
}

std::string peer_config_changed_frame(const ZoneConfig& config) {
  return R"({"payload_id":"Srv0101","type":"peer.config.changed","data":{"config":)" + zone_config_json(config) +
         "}}";
}

std::string peer_config_removed_frame(std::string_view public_key, std::string_view ip_address) {
  return R"({"payload_id":"Srv0102","type":"peer.config.removed","data":{"public_key":)" +
         fake_mg::json_quote(public_key) + R"(,"ip_address":)" + fake_mg::json_quote(ip_address) + "}}";
}

std::optional<std::string> json_member(const std::string& text, std::string_view key) {
  // A value with an escape in it does not match and so counts as absent. The key enters the
  // pattern as it is and must hold no regex characters.
  const std::regex pattern("\"" + str(key) + "\"\\s*:\\s*\"([^\"\\\\]*)\"");
  std::smatch match;
  if (!std::regex_search(text, match, pattern)) return std::nullopt;
  return match[1].str();
}

std::optional<std::string> device_public_key(const fake_mg::FakeMg& service) {
  const auto connects = service.requests_to(fake_mg::paths::kPeerConnect);
  if (connects.empty()) return std::nullopt;
  return json_member(connects.back().body, "public_key");
}

std::vector<std::chrono::milliseconds> gaps_between(const std::vector<fake_mg::RecordedRequest>& requests) {
  std::vector<std::chrono::milliseconds> gaps;
  // Fewer than two requests give no gap; arrivals at 0, 100 and 250 ms give 100 and 150.
  for (std::size_t i = 1; i < requests.size(); ++i) {
    gaps.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(requests[i].received_at - requests[i - 1].received_at));
  }
  return gaps;
}

}  // namespace acceptance
