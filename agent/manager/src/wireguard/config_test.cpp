// The tunnel configuration built from a server answer: the order of its
// checks, what it keeps and drops, its equality and hash, and its two text
// forms, neither of which may show the private key.
#include "manager/src/wireguard/config.hpp"

#include <gtest/gtest.h>

#include "base/codec/base64.hpp"

namespace manager::wireguard {
namespace {

// RFC 7748's first X25519 key pair.
constexpr std::string_view kPrivateKeyText = "dwfdEzIKpN08UxAdMmUyMz8GB5lxoQdroFr5aF10XLh=";
// The expected result of deriving from kPrivateKeyText, so the derivation is checked against a
// published pair and not against itself.
constexpr std::string_view kPublicKeyText = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
constexpr std::string_view kPeerKeyText = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";

// Dereferences without a check, so the constant has to stay a valid key: 44 characters that decode
// to 32 bytes.
WireguardKey private_key() { return *parse_wireguard_key(kPrivateKeyText); }

// The valid baseline. Tests change single fields of a fresh copy, so each value here must pass its
// check or unrelated cases would fail too.
data_model::ConfigResponse response() {
  data_model::ConfigResponse r;
  r.id = 7;
  r.interface.address = "10.8.0.5";
  r.interface.dns = {"10.0.0.53", "10.0.0.54"};
  r.interface.mtu = 1380;
  r.interface.dns_suffix = "corp.example";
  r.peer.public_key = std::string(kPeerKeyText);
  r.peer.endpoint = "203.0.113.7:51820";
  r.peer.allowed_ips = {"10.0.0.0/8"};
  r.public_probe = "https://probe.example/check?x=1";
  r.private_probe = "10.0.0.1";
  r.zone_name = "Zone";
  return r;
}

// For answers that are expected to be accepted; tests that need the error call
// tunnel_config_from_response themselves.
Config build(const data_model::ConfigResponse& r) {
  auto config = tunnel_config_from_response(r, private_key());
  // The text after << is evaluated only when the expectation fails, so error() is not read from a
  // successful result.
  EXPECT_TRUE(config) << config.error().diagnostic();
  // A fatal ASSERT cannot be used in a function that returns a value, so a failure is recorded
  // above and the test goes on with a default Config.
  return config.value_or(Config{});
}

TEST(TunnelConfig, BuildsEveryFieldFromTheAnswer) {
  const Config config = build(response());
  EXPECT_EQ(config.id, 7u);
  EXPECT_EQ(config.private_key, private_key());
  // Encoding the stored bytes again and comparing the text checks decoding and encoding in one
  // round trip.
  EXPECT_EQ(encode_wireguard_key(config.peer_public_key), kPeerKeyText);
  EXPECT_EQ(config.endpoint.to_string(), "203.0.113.7:51820");
  EXPECT_EQ(config.iface_ip.to_string(), "10.8.0.5");
  EXPECT_EQ(config.mtu, 1380u);
  EXPECT_EQ(config.private_probe.to_string(), "10.0.0.1");
  EXPECT_EQ(config.public_probe.to_string(), "https://probe.example/check?x=1");
  // Fatal, because the next line indexes the second entry.
  ASSERT_EQ(config.name_servers.size(), 2u);
  EXPECT_EQ(config.name_servers[1].to_string(), "10.0.0.54");
  EXPECT_EQ(config.search_domains, std::vector<std::string>{"corp.example"});
  EXPECT_EQ(search_domains(config), config.search_domains);
}

// Each case breaks one field (and sometimes a later one too): the first
// failing check in the fixed order decides the message.
TEST(TunnelConfig, FirstFailingCheckInOrderIsTheError) {
  // breaks edits a valid answer in place. An empty cause means that its text is not compared,
  // though there must still be exactly one.
  struct Case {
    std::string_view name;
    void (*breaks)(data_model::ConfigResponse&);
    std::string_view message;
    std::string_view cause;
  };
  const Case cases[] = {
      {"probe and key both bad",
       [](auto& r) {
         // Three octets are not an IPv4 address. The key is broken as well, so the message shows
         // that the probe is checked first.
         r.private_probe = "10.0.0";
         r.peer.public_key = "nope";
       },
       "malformed private probe", "invalid IPv4 address syntax"},
      {"IPv6 private probe", [](auto& r) { r.private_probe = "fd00::1"; }, "malformed private probe", ""},
      {"unpadded key",
       [](auto& r) {
         // The key's 44 characters lose their final "=". The host-name endpoint would fail too,
         // but its check comes later.
         r.peer.public_key = std::string(kPeerKeyText.substr(0, 43));
         r.peer.endpoint = "vpn.example:51820";
       },
       "malformed peer pubkey", ""},
      {"31-byte key", [](auto& r) { r.peer.public_key = base::codec::base64_encode(std::string(31, 'k')); },
       "malformed peer pubkey", "wireguard key must be 32 bytes!"},
      {"33-byte key", [](auto& r) { r.peer.public_key = base::codec::base64_encode(std::string(33, 'k')); },
       "malformed peer pubkey", "wireguard key must be 32 bytes!"},
      {"host-name endpoint",
       [](auto& r) {
         // A host name is refused even with a valid port, and the bad interface address after it
         // must not be the one reported.
         r.peer.endpoint = "vpn.example:51820";
         r.interface.address = "bad";
       },
       "malformed endpoint", "invalid socket address syntax"},
      {"endpoint without port", [](auto& r) { r.peer.endpoint = "203.0.113.7"; }, "malformed endpoint", ""},
      {"endpoint port too large", [](auto& r) { r.peer.endpoint = "203.0.113.7:65536"; }, "malformed endpoint", ""},
      {"bare IPv6 endpoint", [](auto& r) { r.peer.endpoint = "2001:db8::1:51820"; }, "malformed endpoint", ""},
      {"interface address with prefix", [](auto& r) { r.interface.address = "10.8.0.5/32"; },
       "malformed iface addr", "invalid IP address syntax"},
      {"one bad name server",
       [](auto& r) {
         // The first server is valid, so this case needs the loop to go past it. The empty probe
         // would fail only after the whole list has passed.
         r.interface.dns = {"10.0.0.53", "resolver"};
         r.public_probe = "";
       },
       "malformed name server(s)", "invalid IP address syntax"},
      {"empty public probe", [](auto& r) { r.public_probe = ""; }, "malformed public probe", "invalid URI syntax"},
      {"public probe with a blank", [](auto& r) { r.public_probe = "https://probe.example/a b"; },
       "malformed public probe", ""},
      {"public probe with a fragment", [](auto& r) { r.public_probe = "https://probe.example/#top"; },
       "malformed public probe", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh answer for each case, so that one case's damage does not reach the next.
    auto r = response();
    c.breaks(r);
    const auto config = tunnel_config_from_response(r, private_key());
    // Fatal, since the lines below read the error, which exists only on failure.
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(), c.message);
    // Fixes the depth of the chain: the parser's error is the single cause under the field's
    // message. The check is fatal because the next line reads entry 0.
    ASSERT_EQ(config.error().causes().size(), 1u);
    if (!c.cause.empty()) EXPECT_EQ(config.error().causes()[0], c.cause);
  }
}

// The counterpart to the failing cases: each entry sets one field to another accepted form, then
// looks only at what that field became.
TEST(TunnelConfig, AcceptsEveryFormOfEachField) {
  struct Case {
    std::string_view name;
    void (*sets)(data_model::ConfigResponse&);
    void (*check)(const Config&);
  };
  const Case cases[] = {
      {"IPv6 interface", [](auto& r) { r.interface.address = "fd00::5"; },
       [](const Config& c) { EXPECT_EQ(c.iface_ip.to_string(), "fd00::5"); }},
      {"IPv6 endpoint", [](auto& r) { r.peer.endpoint = "[2001:db8::1]:51820"; },
       [](const Config& c) { EXPECT_EQ(c.endpoint.to_string(), "[2001:db8::1]:51820"); }},
      {"IPv6 endpoint with scope", [](auto& r) { r.peer.endpoint = "[fe80::1%3]:51820"; },
       [](const Config& c) {
         // Scope and port are compared as numbers, so this case does not depend on how the address
         // is written as text.
         EXPECT_EQ(c.endpoint.address.to_v6().scope_id(), 3u);
         EXPECT_EQ(c.endpoint.port, 51820);
       }},
      {"no name servers", [](auto& r) { r.interface.dns.clear(); },
       [](const Config& c) { EXPECT_TRUE(c.name_servers.empty()); }},
      {"IPv6 name server", [](auto& r) { r.interface.dns = {"2001:db8::53"}; },
       [](const Config& c) { EXPECT_EQ(data_model::network_text(name_server_networks(c)[0]), "2001:db8::53/128"); }},
      {"empty suffix", [](auto& r) { r.interface.dns_suffix.clear(); },
       [](const Config& c) { EXPECT_TRUE(c.search_domains.empty()); }},
      {"no MTU from the server", [](auto& r) { r.interface.mtu.reset(); },
       [](const Config& c) { EXPECT_EQ(c.mtu, kDefaultTunnelMtu); }},
      {"probe as a path", [](auto& r) { r.public_probe = "/health?deep"; },
       [](const Config& c) {
         // The path and the query are split at "?", and joining them again must give the text that
         // was sent.
         EXPECT_EQ(c.public_probe.path, "/health");
         EXPECT_EQ(c.public_probe.to_string(), "/health?deep");
       }},
      {"probe as an authority", [](auto& r) { r.public_probe = "probe.example:443"; },
       [](const Config& c) {
         // The whole text lands in authority, port included. The colon in it must not be taken for
         // the end of a scheme.
         EXPECT_EQ(c.public_probe.authority, "probe.example:443");
         EXPECT_EQ(c.public_probe.to_string(), "probe.example:443");
       }},
      {"probe with port, no path", [](auto& r) { r.public_probe = "http://192.0.2.1:8080"; },
       [](const Config& c) { EXPECT_EQ(c.public_probe.to_string(), "http://192.0.2.1:8080"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = response();
    c.sets(r);
    auto config = tunnel_config_from_response(r, private_key());
    // Fatal, because the check below dereferences the result.
    ASSERT_TRUE(config) << config.error().diagnostic();
    c.check(*config);
  }
}

TEST(TunnelConfig, KeysDecodeOnlyFromCanonicalPaddedBase64) {
  // The round trip gives back the same characters, which holds only if a key has a single accepted
  // spelling.
  EXPECT_EQ(encode_wireguard_key(private_key()), kPrivateKeyText);
  EXPECT_EQ(encode_wireguard_key(public_key_from_private(private_key())), kPublicKeyText);
  // 43 characters carry 258 bits and a key has 256, so the last two bits must be zero: "o" ends in
  // 00 and "p" in 01. The other entries cover missing padding, a trailing newline and "-", which
  // belongs to the URL-safe alphabet.
  for (std::string_view bad : {"", "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo",
                               "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCp=",  // non-zero trailing bits
                               "dwfdEzIKpN08UxAdMmUyMz8GB5lxoQdroFr5aF10XLh=\n",
                               "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LC-="}) {
    EXPECT_FALSE(parse_wireguard_key(bad)) << bad;
  }
}

// A caller that compares configurations or their hashes must see no change when only these fields
// differ. A field newly kept in Config has to leave this test and join the next one.
TEST(TunnelConfig, FieldsTheConfigDropsLeaveItAndItsHashEqual) {
  const Config base = build(response());
  auto other = response();
  other.zone_name = "Another zone";
  other.zone_id = "z2";
  other.is_quarantined = true;
  other.is_teleported = true;
  other.peer.allowed_ips = {"0.0.0.0/0"};
  other.interface.public_key = "ignored";
  EXPECT_EQ(build(other), base);
  EXPECT_EQ(hash_tunnel_config(build(other)), hash_tunnel_config(base));
}

// Guards against a field that equality sees and the hash misses. Equality is defaulted and picks
// up new members by itself, but hash_tunnel_config is written by hand and has to be extended along
// with Config.
TEST(TunnelConfig, EveryKeptFieldChangesEqualityAndHash) {
  const Config base = build(response());
  // Each change is small, a single bit for the keys, and touches the first byte of one key and the
  // last byte of the other, so a hash that read only part of a key could be caught.
  const std::pair<std::string_view, void (*)(Config&)> changes[] = {
      {"id", [](Config& c) { c.id = 8; }},
      {"private key", [](Config& c) { c.private_key[0] ^= 1; }},
      {"peer key", [](Config& c) { c.peer_public_key[31] ^= 1; }},
      {"endpoint port", [](Config& c) { c.endpoint.port = 51821; }},
      {"iface ip", [](Config& c) { c.iface_ip = *data_model::parse_ip_address("10.8.0.6"); }},
      {"mtu", [](Config& c) { c.mtu = 1280; }},
      {"private probe", [](Config& c) { c.private_probe = *data_model::parse_ipv4_address("10.0.0.2"); }},
      {"public probe", [](Config& c) { c.public_probe.query.reset(); }},
      {"name server order", [](Config& c) { std::swap(c.name_servers[0], c.name_servers[1]); }},
      {"search domains", [](Config& c) { c.search_domains.clear(); }},
      // A text moved between list entries must not hash the same.
      {"split domain", [](Config& c) { c.search_domains = {"corp.", "example"}; }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    // Copied from base each time, so the changes do not add up and a failure points to one field.
    Config changed = base;
    change(changed);
    EXPECT_NE(changed, base);
    EXPECT_NE(hash_tunnel_config(changed), hash_tunnel_config(base));
  }
}

// The whole text is compared, so field order, names and quoting are fixed too: only the search
// domain stands in quotes.
TEST(TunnelConfig, DiagnosticFormShowsThePublicKeyNeverThePrivateOne) {
  const Config config = build(response());
  const std::string text = fmt_tunnel_config(config);
  EXPECT_EQ(text, "Config { our_public_key: " + std::string(kPublicKeyText) + ", peer_public_key: " +
                      std::string(kPeerKeyText) +
                      ", endpoint: 203.0.113.7:51820, iface_ip: 10.8.0.5, mtu: 1380, private_probe: 10.0.0.1, "
                      "public_probe: https://probe.example/check?x=1, name_servers: [10.0.0.53, 10.0.0.54], "
                      "search_domains: [\"corp.example\"] }");
  EXPECT_EQ(text.find(kPrivateKeyText), std::string::npos);
  // The form also has to work nested, where an optional wraps it in "Some(...)".
  EXPECT_EQ(base::codec::diagnostic(std::optional<Config>(config)), "Some(" + text + ")");
}

// Compares the complete text, so a changed label, blank line or line ending fails here.
TEST(TunnelConfig, ConfigurationTextRedactsThePrivateKey) {
  const Config config = build(response());
  EXPECT_EQ(render_tunnel_config(config, std::nullopt),
            "[Interface]\n"
            "Address = 10.8.0.5\n"
            "PrivateKey = redacted\n"
            "DNS = 10.0.0.53, 10.0.0.54, corp.example\n"
            "\n"
            "[Peer]\n"
            "PublicKey = " +
                std::string(kPeerKeyText) +
                "\n"
                "Endpoint = 203.0.113.7:51820\n"
                "AllowedIps = 0.0.0.0/0\n");

  Config bare = config;
  // With both lists empty there is nothing to join, and the DNS line must remain with an empty
  // value instead of disappearing.
  bare.name_servers.clear();
  bare.search_domains.clear();
  // Override networks keep their host bits as written.
  const std::vector<IpNetwork> override{*data_model::parse_ip_network("10.1.2.3/8"),
                                        *data_model::parse_ip_network("fd00::/64")};
  const std::string text = render_tunnel_config(bare, override);
  EXPECT_NE(text.find("\nDNS = \n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\nAllowedIps = 10.1.2.3/8, fd00::/64\n")) << text;
  EXPECT_EQ(text.find(kPrivateKeyText), std::string::npos);
}

}  // namespace
}  // namespace manager::wireguard
