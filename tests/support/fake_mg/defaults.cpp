/*
 * Fills a FakeMg with standing answers, so that a client can sign in, connect, teleport and upload
 * without a test scripting anything. Fixed answers are stored as ready replies; those that depend
 * on the account, the clock, the port or the request are handlers run per request. The answers
 * agree with each other: the teleport target offered is the zone the teleport answer names, and
 * the debug report points at the upload route installed here.
 */
#include "support/fake_mg/defaults.hpp"

#include "support/fake_mg/tokens.hpp"

namespace fake_mg {

namespace {

// Both tokens in one object. The expiry counts from the moment of the call, so each answer carries
// a fresh one: with a lifetime of 3600 it lies 3600 after unix_now(). A test shortens it through
// the account's token_lifetime.
std::string token_pair_json(const Account& account, std::string_view refresh) {
  const std::int64_t exp = unix_now() + account.token_lifetime.count();
  return R"({"access":)" + json_quote(access_token(account, exp)) + R"(,"refresh":)" + json_quote(refresh) + "}";
}

// The paths are string views, which do not convert to std::string implicitly, while on() takes a
// std::string.
std::string route(std::string_view path) { return std::string(path); }

}  // namespace

// Address, peer and probes are the same in both cases; just the tail differs. True gives zone-2
// "Lab", false gives zone-1 "Main". The tail also closes the JSON object that the first part
// opens.
std::string config_response_json(bool teleported) {
  return std::string(R"({"id":1,"interface":{"address":"10.64.0.2","dns":["10.64.0.1"],"mtu":1420,)"
                     R"("dns_suffix":"corp.example","public_key":null},)"
                     R"("peer":{"public_key":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",)"
                     R"("endpoint":"127.0.0.1:51820","allowed_ips":["10.64.0.0/16"]},)"
                     R"("public_probe":"127.0.0.1","private_probe":"10.64.0.1","is_quarantined":false,)") +
         (teleported ? R"("is_teleported":true,"zone_id":"zone-2","zone_name":"Lab"})"
                     : R"("is_teleported":false,"zone_id":"zone-1","zone_name":"Main"})");
}

void install_default_routes(FakeMg& server) {
  // Handlers keep this pointer and ask for the account when a request arrives, so a later
  // set_account shows in the answers without installing the routes again.
  FakeMg* fake = &server;

  server.on("POST", route(paths::kLoginAgent), Reply::json(R"({"token":"login-token","type":"internal"})"));
  auto login = [fake](const RecordedRequest&) {
    return Reply::json(R"({"requires_mfa_enrollment":false,"requires_mfa_challenge":false,"user":null,)"
                       R"("mode":null,"token":)" +
                       token_pair_json(fake->account(), "refresh-token") + R"(,"last_four_phone_number":null})");
  };
  server.on("POST", route(paths::kLoginPassword), login);
  server.on("POST", route(paths::kLoginAd), login);
  // Here the token pair is the whole answer, whereas the password and AD logins nest it under
  // "token".
  server.on("POST", route(paths::kLoginMfa),
            [fake](const RecordedRequest&) { return Reply::json(token_pair_json(fake->account(), "refresh-token")); });
  // A different refresh token from the one at login lets a test tell a renewed pair from the
  // first.
  server.on("POST", route(paths::kTokenRefresh), [fake](const RecordedRequest&) {
    return Reply::json(token_pair_json(fake->account(), "refresh-token-2"));
  });
  server.on("GET", route(paths::kLogout), Reply::json("{}"));

  server.on("GET", route(paths::kCompanies),
            [fake](const RecordedRequest&) {
              // One copy supplies both values, so the id and the name belong to the same account
              // even if set_account runs in between. The id in the path is not compared with it.
              const Account account = fake->account();
              return Reply::json(R"({"id":)" + json_quote(account.company_id) + R"(,"name":)" +
                                 json_quote(account.company_name) + "}");
            },
            Match::Prefix);
  server.on("POST", route(paths::kDevices), [](const RecordedRequest& request) {
    // Echoes the device's own header as its uuid; a request without the header gets an empty
    // string.
    return Reply::json(R"({"uuid":)" + json_quote(request.header("X-Agent-Uuid").value_or("")) + "}", 201);
  });
  server.on("GET", route(paths::kControlPolicy),
            Reply::json(R"({"wifi_protection":"default_false","launch_on_login":"default_true",)"
                        R"("disconnect_on_quit":"default_false","allow_logout":true,)"
                        R"("allow_disconnect":"Unrestricted","device_exemptions":[]})"));
  server.on("GET", route(paths::kDebugReport),
            [fake](const RecordedRequest& request) {
              // The prefix match ensures that the path is at least as long as the prefix, so
              // substr cannot throw. What follows is cut at the next slash: "abc/" gives the key
              // "diagnostics/abc.zip", and without a slash the whole rest is used.
              const std::string uuid = request.path.substr(paths::kDebugReport.size());
              return Reply::json(R"({"url":)" + json_quote(fake->upload_url()) + R"(,"fields":{"key":)" +
                                 json_quote("diagnostics/" + uuid.substr(0, uuid.find('/')) + ".zip") +
                                 R"(,"policy":"eyJjb25kaXRpb25zIjpbXX0=","x-amz-signature":"0badc0de"}})");
            },
            Match::Prefix);
  server.on("POST", route(paths::kPosture), Reply::json("{}"), Match::Prefix);

  server.on("POST", route(paths::kPeerConnect), Reply::json(config_response_json(false)));
  server.on("POST", route(paths::kPeerDisconnect), Reply::json("{}"));
  server.on("POST", route(paths::kTeleport), Reply::json(config_response_json(true)));
  server.on("GET", route(paths::kTeleport), Reply::json(config_response_json(true)));
  server.on("GET", route(paths::kTeleportTargets), [fake](const RecordedRequest&) {
    const Account account = fake->account();
    return Reply::json(R"({"count":1,"next":null,"previous":null,"page":1,"results":[)"
                       R"({"id":"zone-2","name":"Lab","interface":"10.65.0.0/16","company_id":)" +
                       json_quote(account.company_id) + R"(,"company_name":)" + json_quote(account.company_name) +
                       "}]}");
  });
  server.on("POST", route(paths::kTeleportChallenge),
            Reply::json(R"({"mode":"sms","last_four_phone_number":"1234","token":"challenge-token"})"));
  server.on("GET", route(paths::kRoutingPolicies),
            Reply::json(R"({"count":0,"next":null,"previous":null,"page":1,"results":[]})"));

  // This token lasts a fixed 3600 and ignores the account's token_lifetime, so shortening that
  // leaves identity tokens unaffected.
  server.on("POST", route(paths::kIdentityToken), [fake](const RecordedRequest&) {
    const std::string upn = fake->account().email;
    return Reply::json(R"({"token_type":"Bearer","scope":"openid profile email","access_token":)" +
                       json_quote(identity_token(upn, unix_now() + 3600)) + "}");
  });
  server.on("POST", route(paths::kUpload), Reply::empty(204));
}

}  // namespace fake_mg
