#pragma once
// Answer bodies as they may appear in log lines: login and token answers
// carry session tokens, the presigned upload target carries its signature,
// and the storage service's error documents echo the signature they refused.
// These helpers keep the shape of a body for debugging and print "redacted"
// in place of each secret.

#include <string>
#include <string_view>

namespace manager::clients::marrowgate {

// A JSON body with the value of every member whose key names a secret
// ("access", "refresh", "token", "access_token", "refresh_token", "id_token",
// "password", "code", "code_verifier", "client_secret", "signature" and the
// upload's "x-amz-*" fields) written as "redacted", the values (not the keys)
// of a "fields" object likewise, and every "url" text cut before its query.
// A body that is not JSON is returned as it is, unless it looks like JSON
// (then only its length is told).
std::string redact_json_body(std::string_view body);

// An XML (or other text) body with the contents of the elements that echo a
// signature or what was signed (SignatureProvided, StringToSign,
// StringToSignBytes, CanonicalRequest, CanonicalRequestBytes) written as
// "redacted".
std::string redact_storage_answer(std::string_view body);

}  // namespace manager::clients::marrowgate
