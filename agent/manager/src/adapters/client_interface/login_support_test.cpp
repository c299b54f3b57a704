/*
 * Checks the pure login helpers by comparing their results with literal strings and records, so no
 * service, clock or tenancy is needed. The PKCE tests run the verifier on both the system's random
 * source and a scripted one. The remaining tests pin the exact bytes of the sign-in address and
 * what a tray may see of a login answer.
 */
#include "manager/src/adapters/client_interface/login_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "base/codec/fake_random.hpp"

namespace manager::adapters::client_interface {
namespace {

TEST(PkceTest, VerifiersAreFortyThreeCharactersOfTheAlphabetAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string verifier = make_pkce_verifier();
    EXPECT_EQ(verifier.size(), 43u);
    // The alphabet is spelled out rather than taken from kPkceAlphabet, so changing the constant
    // fails here.
    EXPECT_EQ(verifier.find_first_not_of("1234567890abcdef"), std::string::npos) << verifier;
    seen.insert(verifier);
  }
  // With 16^43 possible verifiers, a repeat among 50 means the draws are not random.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(PkceTest, DrawsAreUnbiased) {
  // 2^64 is a multiple of 16, so no draw is ever rejected: the low bits of
  // each 64-bit draw pick the character.
  base::codec::FakeRandom random;
  // 43 draws are two full rounds of 16 plus 11: the last, 42 % 16 = 10, picks 'a'.
  for (std::uint64_t i = 0; i < 43; ++i) random.push_u64(i % 16);
  EXPECT_EQ(make_pkce_verifier(random), "1234567890abcdef1234567890abcdef1234567890a");
}

TEST(PkceTest, ChallengeIsTheStandardS256Form) {
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(AuthorizeUrlTest, EncodesTheHintAndRedirect) {
  EXPECT_EQ(agent_portal_url(""), "https://" "/marrowgate-agent");
  EXPECT_EQ(agent_portal_url("portal.example.com"), "https://portal.example.com/marrowgate-agent");
  // The base address goes in as it is, while the hint's space becomes %20, not '+'.
  EXPECT_EQ(authorize_url({.base_url = "https://id.example/common/oauth2/v2.0",
                           .client_id = "cid",
                           .login_hint = "bob smith@example.com",
                           .redirect_uri = "https://portal.example.com/marrowgate-agent",
                           .challenge = "CH"}),
            "https://id.example/common/oauth2/v2.0/authorize?client_id=cid&login_hint=bob%20smith%40example.com"
            "&response_type=code&redirect_uri=https%3A%2F%2Fportal.example.com%2Fmarrowgate-agent"
            "&response_mode=query&scope=User.read&code_challenge=CH&code_challenge_method=S256");
}

TEST(LoginResultTest, TheChallengeNeverCarriesTheToken) {
  data_model::AuthResponse answer;
  // Set for every case, so a token copied into the challenge would break the comparison below.
  answer.token.access = base::Secret(std::string("secret-access"));
  // Mode and phone alone make no challenge; the challenge flag alone makes an empty one.
  const struct {
    bool enrollment, challenge;
    std::optional<std::string> mode, phone;
    std::optional<ipc::MfaChallenge> expected;
  } cases[] = {
      {false, false, std::nullopt, std::nullopt, std::nullopt},
      {true, false, "sms", "1234", std::nullopt},
      {false, true, std::nullopt, std::nullopt, ipc::MfaChallenge{}},
      {true, true, "sms", "1234", ipc::MfaChallenge{.mode = "sms", .last_four_phone_number = "1234", .token = {}}},
  };
  // The answer is reused, so each round must overwrite all four varying fields.
  for (const auto& c : cases) {
    answer.requires_mfa_enrollment = c.enrollment;
    answer.requires_mfa_challenge = c.challenge;
    answer.mode = c.mode;
    answer.last_four_phone_number = c.phone;
    const ipc::LoginResult result = login_result_from_auth(answer);
    EXPECT_EQ(result.mfa_enrollment, c.enrollment);
    EXPECT_EQ(result.challenge, c.expected);
    EXPECT_FALSE(result.error);
  }
}

}  // namespace
}  // namespace manager::adapters::client_interface
