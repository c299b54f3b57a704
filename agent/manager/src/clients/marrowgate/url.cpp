#include "manager/src/clients/marrowgate/url.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include <boost/url/parse.hpp>

namespace manager::clients::marrowgate {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void append_escaped(std::string& out, unsigned char byte) {
  out.push_back('%');
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0x0f]);
}

bool is_alnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

struct Origin {
  boost::urls::scheme scheme;
  std::string host;
  std::uint16_t port;
};

std::optional<Origin> origin_of(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  const auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) return std::nullopt;
  std::string host(parsed->encoded_host());
  if (host.empty()) return std::nullopt;
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::uint16_t port = boost::urls::default_port(scheme);
  if (parsed->has_port()) {
    if (parsed->port().empty()) return std::nullopt;
    port = parsed->port_number();
    if (port == 0) return std::nullopt;
  }
  return Origin{scheme, std::move(host), port};
}

}  // namespace

std::string encode_path_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_alnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      append_escaped(out, byte);
    }
  }
  return out;
}

std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_alnum(byte) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      append_escaped(out, byte);
    }
  }
  return out;
}

bool same_origin(std::string_view url, std::string_view base) {
  const auto a = origin_of(url);
  const auto b = origin_of(base);
  return a && b && a->scheme == b->scheme && a->host == b->host && a->port == b->port;
}

bool is_http_url(std::string_view url) { return origin_of(url).has_value(); }

bool is_https_url(std::string_view url) {
  const auto origin = origin_of(url);
  return origin && origin->scheme == boost::urls::scheme::https;
}

}  // namespace manager::clients::marrowgate
