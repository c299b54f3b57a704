/*
 * Encodes outside text for use in URLs and forms, and compares URLs by origin. The three URL
 * checks all go through origin_of, which reduces a URL to scheme, host and port or rejects it, so
 * they agree on what a usable URL is.
 */
#include "manager/src/clients/marrowgate/url.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include <boost/url/encode.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace manager::clients::marrowgate {

namespace {

struct Origin {
  boost::urls::scheme scheme;
  std::string host;
  std::uint16_t port;
};

// Gives nullopt for text that does not parse, a fragment, another scheme or an empty host.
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
    // port_number() is also 0 for a number that does not fit 16 bits, so ":99999" is rejected
    // along with ":0".
    if (port == 0) return std::nullopt;
  }
  return Origin{scheme, std::move(host), port};
}

}  // namespace

std::string percent_encode(std::string_view text) { return boost::urls::encode(text, boost::urls::unreserved_chars); }

std::string form_encode(std::string_view text) {
  // "+" is not kept, so it cannot be confused with a blank: "a b+c" becomes "a+b%2Bc".
  static constexpr auto kKept = boost::urls::grammar::lut_chars(boost::urls::grammar::alnum_chars) +
                                boost::urls::grammar::lut_chars("*-._");
  return boost::urls::encode(text, kKept, boost::urls::encoding_opts(/*space_as_plus=*/true));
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
