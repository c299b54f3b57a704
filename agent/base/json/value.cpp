/*
 * Holds the parts of the parsed tree that go back to the stored text: positions, key lookup, raw
 * slices and the check for trailing characters.
 */
#include "base/json/value.hpp"

#include <algorithm>
#include <cstring>

namespace base::json {

namespace detail {

Position DocumentData::position_of(std::size_t offset) const {
  offset = std::min(offset, text.size());
  const char* data = text.data();
  std::size_t line_start = 0;
  std::uint32_t line = 1;
  for (const char* p = data; (p = static_cast<const char*>(std::memchr(p, '\n', data + offset - p)));) {
    ++p;
    ++line;
    line_start = static_cast<std::size_t>(p - data);
  }
  return Position{line, static_cast<std::uint32_t>(offset - line_start)};
}

}  // namespace detail

std::optional<Value> Value::find(std::string_view key) const {
  for (Member m : members()) {
    if (m.key().as_string() == key) return m.value();
  }
  return std::nullopt;
}

std::string_view Value::raw() const {
  const auto& n = node();
  return std::string_view(doc_->text).substr(n.begin, n.end - n.begin);
}

Result<void, Error> Document::check_trailing() const {
  const std::string& text = data_->text;
  std::size_t i = data_->value_end;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\t' || text[i] == '\r')) ++i;
  if (i == text.size()) return {};
  Error error(ErrorCode::TrailingCharacters);
  // The added 1 makes the column count the offending character itself.
  error.place(data_->position_of(i + 1));
  return std::unexpected(std::move(error));
}

}  // namespace base::json
