#pragma once
// What the connect-answer, server-push and session scenarios share: the
// zone configuration the service hands out (with the few things a scenario
// changes), the server channel's frames that name a device's peer and the
// device's key as its connect requests carry it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_mg/fake_mg.hpp"
#include "support/world.hpp"

namespace acceptance {

struct ZoneConfig {
  int mtu = World::kMtu;
  std::string dns_suffix = std::string(World::kDnsSuffix);
  // Answered only through the tunnel by default; the outside check answers
  // from the LAN too, so a dead tunnel is then told apart from no network.
  std::string public_probe = "http://" + std::string(tests::support::TunnelPeer::kTunnelCheck) + "/";
  // The device's key in the interface section (server pushes carry it).
  std::optional<std::string> interface_public_key;
};

// The configuration as the peer-connect answer and the server's
// "peer.config.changed" carry it: the world's peer, endpoint and addresses.
std::string zone_config_json(const ZoneConfig& config = {});

// The server channel's frames.
std::string peer_config_changed_frame(const ZoneConfig& config);
std::string peer_config_removed_frame(std::string_view public_key, std::string_view ip_address);

// The string value of `"key":"..."` in a flat JSON text; none when absent.
std::optional<std::string> json_member(const std::string& text, std::string_view key);

// The public key the device sent in its last peer-connect request.
std::optional<std::string> device_public_key(const fake_mg::FakeMg& service);

// The time from each request to the next, in arrival order.
std::vector<std::chrono::milliseconds> gaps_between(const std::vector<fake_mg::RecordedRequest>& requests);

}  // namespace acceptance
