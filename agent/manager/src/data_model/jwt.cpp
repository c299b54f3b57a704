/*
 * Splits a token at its dots, decodes the header and requires it to be a JSON object, then returns
 * the decoded payload text. Each failing step gives its own error kind, with the decoder's or
 * parser's error as cause where there is one.
 */
#include "manager/src/data_model/jwt.hpp"

#include "base/codec/base64.hpp"

namespace manager::data_model {

namespace {

base::Result<std::string, JwtError> decode_segment(std::string_view segment) {
  auto bytes = base::codec::base64_decode(segment, base::codec::kBase64UrlSafeNoPad);
  if (!bytes) return std::unexpected(JwtError(JwtError::Kind::Base64, base::Error::from(bytes.error())));
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

std::string JwtError::message() const {
  switch (kind_) {
    case Kind::Malformed: return "malformed token";
    case Kind::Base64: return "token segment is not base64url";
    case Kind::Header: return "token header is not a JSON object";
    case Kind::Claims: return "token claims do not read";
  }
  return {};
}

base::Result<std::string, JwtError> jwt_payload(std::string_view token) {
  const std::size_t first = token.find('.');
  // Without a first dot the second is "not found" as well, so one test below covers both.
  const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::unexpected(JwtError(JwtError::Kind::Malformed));
  }
  auto header = decode_segment(token.substr(0, first));
  if (!header) return std::unexpected(std::move(header.error()));
  auto header_json = base::json::parse(*header);
  if (!header_json) {
    return std::unexpected(JwtError(JwtError::Kind::Header, base::Error::from(header_json.error())));
  }
  if (!header_json->root().is_object()) return std::unexpected(JwtError(JwtError::Kind::Header));
  // For "aa.bbb.c" the dots are at 2 and 6, giving 3 characters from 3, "bbb". The third segment
  // is not decoded.
  return decode_segment(token.substr(first + 1, second - first - 1));
}

}  // namespace manager::data_model
