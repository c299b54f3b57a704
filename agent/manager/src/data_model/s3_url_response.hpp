#pragma once
// Where the diagnostics package is uploaded: the answer of
// GET "/devices/debug-report/<uuid>/". `fields` are the form fields that go
// with the upload; their order is not kept, and a key given twice keeps its
// later value.
//
// The fields carry the upload's signature and, with temporary credentials,
// a session token: the diagnostic form prints their keys only.

#include <string>
#include <unordered_map>

#include <boost/describe/class.hpp>

namespace base::codec {
class DiagnosticWriter;
}

namespace manager::data_model {

struct S3UrlResponse {
  std::string url;
  std::unordered_map<std::string, std::string> fields;

  // S3UrlResponse { url: "...", fields: {"key": redacted, ...} }, keys sorted.
  friend void diagnostic_form(base::codec::DiagnosticWriter& writer, const S3UrlResponse& response);

  friend bool operator==(const S3UrlResponse&, const S3UrlResponse&) = default;
};
BOOST_DESCRIBE_STRUCT(S3UrlResponse, (), (url, fields))

}  // namespace manager::data_model
