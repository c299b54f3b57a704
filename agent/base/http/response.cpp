/*
 * Turns a received body into UTF-8 text and a status code into its phrase. `text` asks `charset`
 * for the name given in Content-Type and picks the decoder by it: Latin-1 bytes are widened here,
 * while a missing or different name goes to the lossy UTF-8 decoder. The names it compares with
 * are lower-case because `charset` lowers its result. The phrase table stands apart and needs no
 * `Response`.
 */
#include "base/http/response.hpp"

#include <algorithm>
#include <cctype>

#include "base/codec/utf.hpp"

namespace base::http {

namespace {

// The result points into the characters of `s`, which must outlive it; input of blanks alone gives
// an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because `std::tolower` is undefined for negative values other
  // than EOF, which a plain char above 0x7f may have.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      // A Latin-1 byte equals its code point, so two UTF-8 bytes are enough: 0xe9 becomes 0xc3
      // (0xc0 | 3) and 0xa9 (0x80 | 0x29).
      out.push_back(static_cast<char>(0xc0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3f)));
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> Response::charset() const {
  const auto content_type = headers.get("Content-Type");
  if (!content_type) return std::nullopt;
  std::string_view rest = *content_type;
  // Each pass drops everything through the next semicolon, so the media type goes first and the
  // loop ends when no semicolon is left. `text/html; Charset="UTF-8"` leaves one parameter and
  // yields `utf-8`. The first charset parameter wins.
  while (true) {
    const auto semicolon = rest.find(';');
    if (semicolon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semicolon + 1);
    std::string_view param = trim(rest.substr(0, rest.find(';')));
    const auto equals = param.find('=');
    if (equals == std::string_view::npos) continue;
    if (lowered(trim(param.substr(0, equals))) != "charset") continue;
    std::string_view value = trim(param.substr(equals + 1));
    // A lone quote is first and last character at once; the size check keeps it from passing for a
    // pair.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return lowered(value);
  }
}

std::string Response::text() const {
  const std::optional<std::string> name = charset();
  if (name && (*name == "iso-8859-1" || *name == "latin1" || *name == "latin-1")) {
    return latin1_to_utf8(body);
  }
  return codec::utf8_lossy(body);
}

// The views point to string literals, so they stay valid for the whole program. Codes match
// exactly, with no fallback to their class: 299 gives nullopt, as does 0, the status of a fresh
// `Response`.
std::optional<std::string_view> reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

}  // namespace base::http
