#pragma once
// Answer bodies as they may appear in log lines. Login and token answers
// carry session tokens, the presigned upload target carries its signature,
// and error pages echo what a request sent; so a log line shows a JSON body
// with "redacted" in place of each secret (its shape kept for debugging) and
// any other body only as its length and content type, never verbatim.

#include <string>
#include <string_view>

#include "base/http/response.hpp"

namespace manager::clients::marrowgate {

// A body that reads as JSON: the value of every member whose key names a
// secret ("access", "refresh", "token", "access_token", "refresh_token",
// "id_token", "password", "code", "code_verifier", "client_secret",
// "signature" and the upload's "x-amz-*" fields) written as "redacted", the
// values (not the keys) of a "fields" object likewise, every "url" text cut
// before its query, all written compact. Any other body: "<N bytes of TYPE>"
// with the media type of `content_type` ("<N bytes of unknown type>" without
// one). An empty body stays empty.
std::string loggable_body(std::string_view body, std::string_view content_type);
// The same for an answer: its text and its Content-Type.
std::string loggable_body(const base::http::Response& response);

}  // namespace manager::clients::marrowgate
