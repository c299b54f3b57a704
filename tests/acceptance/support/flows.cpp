#include "support/flows.hpp"

#include <algorithm>
#include <filesystem>
#include <variant>
#include <iostream>
#include <regex>

#include "support/fake_mg/tokens.hpp"

namespace acceptance {

namespace {

std::string str(std::string_view text) { return std::string(text); }

}  // namespace

std::string zone_config_json(const ZoneConfig& config) {
  using Peer = tests::support::TunnelPeer;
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

std::optional<Tray> greeted_tray(const World& world, uid_t uid, gid_t gid) {
  const std::filesystem::path socket = world.dir() / "pipes" / "com.zelkorin.mg";
  std::optional<mg_tray::TrayClient> client;
  tests::support::wait_until(
      [&] {
        auto connected = mg_tray::TrayClient::connect_as(socket, uid, gid);
        if (connected) client.emplace(std::move(*connected));
        return client.has_value();
      },
      kPatience);
  if (!client) {
    ADD_FAILURE() << "the agent's pipe did not take a tray of uid " << uid;
    return std::nullopt;
  }
  auto greeting = client->receive_until(
      [](const ipc::MessageWrapper& w) { return std::holds_alternative<ipc::msg::State>(w.msg); }, kPatience);
  if (!greeting) {
    ADD_FAILURE() << "the tray of uid " << uid << " got no greeting: " << greeting.error().message();
    return std::nullopt;
  }
  return Tray(std::move(*client), *std::get<ipc::msg::State>(greeting->msg).value);
}

int link_mtu(const std::string& iface) {
  if (iface.empty()) return 0;
  const auto shown = tests::support::try_sh({"ip", "-o", "link", "show", "dev", iface});
  static const std::regex mtu(R"( mtu (\d+) )");
  std::smatch match;
  if (shown.exit_code != 0 || !std::regex_search(shown.out, match, mtu)) return 0;
  return std::stoi(match[1].str());
}

void print_log_tail(const World& world, std::size_t n) {
  const auto lines = world.log_lines();
  std::cerr << "---- the agent's last " << std::min(n, lines.size()) << " log lines ----\n";
  for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) {
    std::cerr << lines[i].substr(0, 400) << "\n";
  }
}

std::vector<std::chrono::milliseconds> gaps_between(const std::vector<fake_mg::RecordedRequest>& requests) {
  std::vector<std::chrono::milliseconds> gaps;
  for (std::size_t i = 1; i < requests.size(); ++i) {
    gaps.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(requests[i].received_at - requests[i - 1].received_at));
  }
  return gaps;
}

}  // namespace acceptance
