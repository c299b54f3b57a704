#pragma once
// Building the client's URLs from outside values, so that no value (a device
// uuid, a company id, a public key) can change which resource is asked for,
// and telling whether a URL points at the management service itself.

#include <string>
#include <string_view>

namespace manager::clients::marrowgate {

// One path segment or query value: letters, digits and "-", ".", "_", "~"
// kept, every other byte as "%" and two upper-case hexadecimal digits ("/",
// "&" and "=" included).
std::string percent_encode(std::string_view text);

// application/x-www-form-urlencoded: letters, digits and "*", "-", ".", "_"
// kept, a blank as "+", every other byte as "%XX".
std::string form_encode(std::string_view text);

// True when both are absolute http(s) URLs with the same scheme, host (case
// ignored) and port (the scheme's default when none is written).
bool same_origin(std::string_view url, std::string_view base);

// True for an absolute http or https URL with a host.
bool is_http_url(std::string_view url);

// True for an absolute https URL.
bool is_https_url(std::string_view url);

}  // namespace manager::clients::marrowgate
