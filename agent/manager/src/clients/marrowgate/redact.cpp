/*
 * Turns an answer body into text for a log line by parsing it and writing it out again through a
 * JSON writer, replacing secrets on the way. The public functions choose the form: empty stays
 * empty, JSON goes through the recursive rewrite, and anything else is reduced to its size and
 * media type. The rewrite decides by member key, so a value is judged under the key that holds it.
 * Nothing is kept between calls.
 */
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

// The listed names match exactly and in lower case, while the prefix test ignores case, so
// "X-Amz-Signature" and "x-amz-date" both count.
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
        // Must come before the is_secret_key test: "fields" is in that list too, so a "fields"
        // value that is not an object is replaced whole.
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

// The media type without parameters, only its visible ASCII kept: the value
// comes from the answer and lands in a log line.
std::string media_type(std::string_view content_type) {
  // Without a ';' find gives npos and substr takes the whole text. "Text/HTML; charset=utf-8"
  // gives "text/html".
  std::string out;
  for (const char c : content_type.substr(0, content_type.find(';'))) {
    if (c > ' ' && c < 0x7F) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out.empty() ? "unknown type" : out;
}

}  // namespace

std::string loggable_body(std::string_view body, std::string_view content_type) {
  if (body.empty()) return {};
  auto document = base::json::parse(body);
  if (!document) return fmt::format("<{} bytes of {}>", body.size(), media_type(content_type));
  std::string out;
  base::json::Writer writer(out);
  write_redacted(writer, document->root());
  return out;
}

std::string loggable_body(const base::http::Response& response) {
  return loggable_body(response.text(), response.headers.get("Content-Type").value_or(""));
}

}  // namespace manager::clients::marrowgate
