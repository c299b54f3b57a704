/*
 * Splits a form upload into its parts in one forward pass over the body. The boundary comes from
 * the Content-Type value, and the same parameter reader later takes the field and file names out
 * of each part's disposition. Any break in the framing gives up the whole body, so a caller never
 * sees a partial list. The results are copies and do not depend on the input buffers.
 */
#include "support/fake_mg/multipart.hpp"

#include <algorithm>
#include <cctype>

namespace fake_mg {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The value of parameter `key` in a header value such as
// `form-data; name="file"; filename="a.txt"`.
std::optional<std::string> parameter(std::string_view value, std::string_view key) {
  // With the value above and `name`: the first ';' is at 9 and '=' at 15, the quotes are at 16 and
  // 21, so the text is "file" and the search goes on from 22.
  std::size_t i = value.find(';');
  while (i != std::string_view::npos) {
    const std::size_t equals = value.find('=', i + 1);
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view name = trim(value.substr(i + 1, equals - i - 1));
    std::size_t j = equals + 1;
    while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
    std::string text;
    if (j < value.size() && value[j] == '"') {
      // A quoted value runs to the next quote, so a ';' inside it does not end it. Backslash
      // escapes are not interpreted.
      const std::size_t close = value.find('"', j + 1);
      if (close == std::string_view::npos) return std::nullopt;
      text = std::string(value.substr(j + 1, close - j - 1));
      j = close + 1;
    } else {
      const std::size_t end = std::min(value.find(';', j), value.size());
      text = std::string(trim(value.substr(j, end - j)));
      j = end;
    }
    if (same_text(name, key)) return text;
    i = value.find(';', j);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> MultipartPart::header(std::string_view wanted) const {
  for (const auto& [key, value] : headers) {
    if (same_text(key, wanted)) return value;
  }
  return std::nullopt;
}

std::optional<std::vector<MultipartPart>> parse_multipart(std::string_view content_type, std::string_view body) {
  if (!same_text(trim(content_type.substr(0, content_type.find(';'))), "multipart/form-data")) return std::nullopt;
  const auto boundary = parameter(content_type, "boundary");
  if (!boundary || boundary->empty()) return std::nullopt;
  const std::string delimiter = "--" + *boundary;

  if (!body.starts_with(delimiter)) return std::nullopt;
  std::size_t at = delimiter.size();
  std::vector<MultipartPart> parts;
  while (true) {
    // `at` stands just past a delimiter here: "--" marks the last one, and whatever follows it is
    // ignored; a line break starts another part.
    if (body.substr(at, 2) == "--") return parts;
    if (body.substr(at, 2) != "\r\n") return std::nullopt;
    at += 2;
    const std::size_t headers_end = body.find("\r\n\r\n", at);
    if (headers_end == std::string_view::npos) return std::nullopt;
    MultipartPart part;
    std::string_view header_block = body.substr(at, headers_end - at);
    while (!header_block.empty()) {
      // The block was cut before the blank line, so its last field has no line break: find gives
      // npos, and min turns that into the rest of the block.
      const std::size_t line_end = std::min(header_block.find("\r\n"), header_block.size());
      const std::string_view line = header_block.substr(0, line_end);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      part.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
      header_block.remove_prefix(std::min(line_end + 2, header_block.size()));
    }
    const std::size_t content_start = headers_end + 4;
    // The line break before a delimiter belongs to the delimiter, not to the content, so a file
    // that ends in a newline keeps it.
    const std::size_t next = body.find("\r\n" + delimiter, content_start);
    if (next == std::string_view::npos) return std::nullopt;
    part.content = std::string(body.substr(content_start, next - content_start));
    // A part without this field is still returned, with an empty name and no file name.
    if (const auto disposition = part.header("Content-Disposition")) {
      part.name = parameter(*disposition, "name").value_or("");
      part.file_name = parameter(*disposition, "filename");
    }
    parts.push_back(std::move(part));
    at = next + 2 + delimiter.size();
  }
}

}  // namespace fake_mg
