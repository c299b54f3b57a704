#pragma once
// Reading a multipart/form-data body (RFC 7578), for tests that check what a
// client uploaded.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fake_mg {

struct MultipartPart {
  // From Content-Disposition.
  std::string name;
  std::optional<std::string> file_name;
  // Every header field of the part, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content;

  // The first field of that name, compared without case.
  std::optional<std::string> header(std::string_view name) const;
};

// The parts of `body` sent with the Content-Type `content_type`; none when
// the type is not multipart/form-data with a boundary, or the body does not
// follow it.
std::optional<std::vector<MultipartPart>> parse_multipart(std::string_view content_type, std::string_view body);

}  // namespace fake_mg
