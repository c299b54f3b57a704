#pragma once
// An answer received whole: status, header fields, decoded body, the URL it
// came from after redirects, and where the time went.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/headers.hpp"

namespace base::http {

enum class HttpVersion { Http10, Http11, Http2, Other };

// Times since the request started, as libcurl measures them. A reused
// connection shows connect and TLS times of zero.
struct Timings {
  std::chrono::microseconds name_lookup{0};
  std::chrono::microseconds connect{0};
  std::chrono::microseconds tls{0};
  std::chrono::microseconds first_byte{0};
  std::chrono::microseconds total{0};
};

struct Response {
  int status = 0;
  // The final answer's fields (after redirects and interim answers).
  HeaderMap headers;
  // Decoded by its Content-Encoding (gzip, deflate, br, zstd).
  std::string body;
  std::string effective_url;
  HttpVersion version = HttpVersion::Other;
  // True when the exchange went over a connection opened by an earlier one.
  bool reused_connection = false;
  Timings timings;

  bool is_error_status() const { return status >= 400 && status < 600; }

  // The charset parameter of Content-Type, lower-cased; none when absent.
  std::optional<std::string> charset() const;
  // The body as UTF-8 text, decoded by the Content-Type's charset (UTF-8 when
  // none is named; ISO-8859-1 and US-ASCII are known too); bytes that do not
  // decode become U+FFFD.
  std::string text() const;
};

// The standard reason phrase of a status code ("Not Found"); none for a code
// without one.
std::optional<std::string_view> reason_phrase(int status);

}  // namespace base::http
