#include "support/fake_mg/tokens.hpp"

#include <chrono>
#include <cstdio>

#include "base/codec/base64.hpp"

namespace fake_mg {

namespace {

std::string base64url(std::string_view bytes) {
  return base::codec::base64_encode(bytes, base::codec::kBase64UrlSafeNoPad);
}

}  // namespace

std::string make_jwt(std::string_view payload_json) {
  static constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";
  static constexpr std::string_view kSignature = "not-a-real-signature-but-32-byte";
  return base64url(kHeader) + "." + base64url(payload_json) + "." + base64url(kSignature);
}

std::string access_token(const Account& account, std::int64_t exp) {
  const std::string payload = R"({"token_type":"access","exp":)" + std::to_string(exp) +
                              R"(,"company":)" + json_quote(account.company_id) + R"(,"user":{"id":)" +
                              json_quote(account.user_id) + R"(,"email":)" + json_quote(account.email) +
                              R"(,"first_name":)" + json_quote(account.first_name) + R"(,"last_name":)" +
                              json_quote(account.last_name) + "}}";
  return make_jwt(payload);
}

std::string identity_token(std::string_view upn, std::int64_t exp) {
  return make_jwt(R"({"aud":"00000003-0000-0000-c000-000000000000","exp":)" + std::to_string(exp) +
                  R"(,"upn":)" + json_quote(upn) + "}");
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string json_quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace fake_mg
