/*
 * Builds the printable form of an upload answer: the url in full, the form fields by key alone.
 */
#include "manager/src/data_model/s3_url_response.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/codec/diagnostic.hpp"

namespace manager::data_model {

void diagnostic_form(base::codec::DiagnosticWriter& writer, const S3UrlResponse& response) {
  // Views into the map's own keys, valid because the map does not change during the call.
  std::vector<std::string_view> keys;
  keys.reserve(response.fields.size());
  for (const auto& [key, value] : response.fields) keys.push_back(key);
  // The map's order is unspecified; sorting makes equal answers print alike.
  std::sort(keys.begin(), keys.end());
  std::string fields = "{";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) fields.append(", ");
    base::codec::append_diagnostic(fields, keys[i]);
    fields.append(": redacted");
  }
  fields.push_back('}');
  auto record = writer.record("S3UrlResponse");
  record.field("url", response.url);
  record.raw_field("fields", fields);
  record.finish();
}

}  // namespace manager::data_model
