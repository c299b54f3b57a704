/*
 * Keeps header fields in a list in insertion order, repeated names allowed, and checks names and
 * values for permitted characters. Lookups ignore ASCII case while the stored spelling stays as
 * given. append leaves existing fields alone, whereas set first removes every match, so the name
 * ends up once, at the end of the list.
 */
#include "base/http/headers.hpp"

#include <algorithm>

#include "base/secret/secret.hpp"

namespace base::http {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds the cases: 'A' (0x41) becomes 0x61. Bytes from 0x80 up remain above 'z'
  // and are refused.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

void HeaderMap::append(std::string name, std::string value) {
  headers_.push_back(Header{std::move(name), std::move(value)});
}

void HeaderMap::set(std::string name, std::string value) {
  remove(name);
  append(std::move(name), std::move(value));
}

void HeaderMap::remove(std::string_view name) {
  std::erase_if(headers_, [&](const Header& h) { return equals_ignoring_case(h.name, name); });
}

void HeaderMap::wipe() noexcept {
  // Wiping comes first, since the strings can no longer be reached once clear() has destroyed
  // them.
  for (Header& h : headers_) {
    wipe_string(h.name);
    wipe_string(h.value);
  }
  headers_.clear();
}

std::optional<std::string_view> HeaderMap::get(std::string_view name) const {
  for (const Header& h : headers_) {
    // The first match wins. The view points into the stored string, so it must not be used after
    // that field is removed.
    if (equals_ignoring_case(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> HeaderMap::get_all(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const Header& h : headers_) {
    if (equals_ignoring_case(h.name, name)) values.emplace_back(h.value);
  }
  return values;
}

bool is_valid_header_name(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Unsigned, because a negative char would otherwise count as below 0x20.
    const auto b = static_cast<unsigned char>(c);
    // CR and LF are refused here, as they would end the field and let the value begin another.
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

}  // namespace base::http
