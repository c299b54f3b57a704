#pragma once
// Test helper: the message of a failed read, or "read".

#include <string>
#include <string_view>

#include "base/json/json.hpp"

namespace manager::data_model::testing {

template <class T, class C = base::json::Codec<T>>
std::string read_error(std::string_view text) {
  auto value = base::json::from_text<T, C>(text);
  return value ? std::string("read") : value.error().message();
}

// The same from an already parsed value, as WebSocket contents are read.
template <class T, class C = base::json::Codec<T>>
std::string buffered_read_error(std::string_view text) {
  auto document = base::json::parse(text);
  if (!document) return "syntax: " + document.error().message();
  auto value = base::json::from_value<T, C>(document->root(), base::json::Source::Buffered);
  return value ? std::string("read") : value.error().message();
}

struct ErrorCase {
  std::string_view text;
  std::string_view message;
};

}  // namespace manager::data_model::testing
