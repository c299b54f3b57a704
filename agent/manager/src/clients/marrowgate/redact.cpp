#include "manager/src/clients/marrowgate/redact.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "manager/src/clients/marrowgate/answers.hpp"

namespace manager::clients::marrowgate {

namespace {

constexpr std::string_view kRedacted = "redacted";

bool is_secret_key(std::string_view key) {
  static constexpr std::array<std::string_view, 12> kSecrets{
      "access", "refresh",       "token",         "access_token", "refresh_token", "id_token",
      "password", "code",        "code_verifier", "client_secret", "fields",       "signature"};
  if (std::find(kSecrets.begin(), kSecrets.end(), key) != kSecrets.end()) return true;
  std::string lowered(key);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered.starts_with("x-amz-");
}

void write_redacted(base::json::Writer& writer, base::json::Value value) {
  using base::json::Kind;
  switch (value.kind()) {
    case Kind::Object:
      writer.begin_object();
      for (const base::json::Member member : value.members()) {
        const std::string_view key = member.key().as_string();
        writer.key(key);
        const base::json::Value inner = member.value();
        if (key == "fields" && inner.is_object()) {
          // The upload's form fields: which ones came is worth seeing, their values are not.
          writer.begin_object();
          for (const base::json::Member field : inner.members()) {
            writer.key(field.key().as_string());
            writer.string(kRedacted);
          }
          writer.end_object();
        } else if (is_secret_key(key) && !inner.is_null()) {
          writer.string(kRedacted);
        } else if (key == "url" && inner.is_string()) {
          const std::string_view url = inner.as_string();
          writer.string(url.find('?') == std::string_view::npos ? std::string(url)
                                                                 : without_query(url) + "?redacted");
        } else {
          write_redacted(writer, inner);
        }
      }
      writer.end_object();
      return;
    case Kind::Array:
      writer.begin_array();
      for (const base::json::Value element : value.elements()) write_redacted(writer, element);
      writer.end_array();
      return;
    default:
      writer.value(value);
      return;
  }
}

bool looks_like_json(std::string_view body) {
  const std::size_t first = body.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && (body[first] == '{' || body[first] == '[' || body[first] == '"');
}

}  // namespace

std::string redact_json_body(std::string_view body) {
  auto document = base::json::parse(body);
  if (!document) {
    if (looks_like_json(body)) return fmt::format("<malformed JSON of {} bytes>", body.size());
    return std::string(body);
  }
  std::string out;
  base::json::Writer writer(out);
  write_redacted(writer, document->root());
  return out;
}

std::string redact_storage_answer(std::string_view body) {
  static constexpr std::array<std::string_view, 5> kEchoes{"SignatureProvided", "StringToSign", "StringToSignBytes",
                                                           "CanonicalRequest", "CanonicalRequestBytes"};
  std::string out(body);
  for (const std::string_view element : kEchoes) {
    const std::string open = "<" + std::string(element) + ">";
    const std::string close = "</" + std::string(element) + ">";
    std::size_t at = 0;
    while ((at = out.find(open, at)) != std::string::npos) {
      const std::size_t start = at + open.size();
      const std::size_t end = out.find(close, start);
      if (end == std::string::npos) {
        // An element that never closes: hide the rest rather than leak it.
        out.replace(start, std::string::npos, kRedacted);
        break;
      }
      out.replace(start, end - start, kRedacted);
      at = start + kRedacted.size() + close.size();
    }
  }
  return out;
}

}  // namespace manager::clients::marrowgate
