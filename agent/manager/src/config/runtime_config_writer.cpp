// The configuration's TOML text for the diagnostics package, in the pretty
// layout: literal strings where TOML allows them, arrays of two or more
// elements one element a line.

#include <fmt/format.h>

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>

#include <algorithm>
#include <limits>

#include "base/codec/escape.hpp"
#include "base/codec/utf.hpp"
#include "manager/src/config/runtime_config.hpp"

namespace manager {
namespace {

constexpr std::string_view kRedacted = "redacted";

// A literal string cannot hold a single quote or control characters but tab.
bool fits_literal(std::string_view text) {
  return std::ranges::none_of(text, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '\'' || (u < 0x20 && c != '\t') || u == 0x7F;
  });
}

std::string toml_string(std::string_view raw) {
  // Invalid UTF-8 (possible in a path) becomes U+FFFD, so the text stays TOML.
  const std::string text = base::codec::utf8_lossy(raw);
  if (fits_literal(text)) return "'" + text + "'";
  return base::codec::quoted(text, base::codec::Quoting::TomlBasic);
}

std::string array(const std::vector<std::string>& elements) {
  if (elements.empty()) return "[]";
  if (elements.size() == 1) return "[" + elements.front() + "]";
  std::string out = "[\n";
  for (const auto& element : elements) out += "    " + element + ",\n";
  out += "]";
  return out;
}

std::string value(const std::string& text) { return toml_string(text); }
std::string value(bool flag) { return flag ? "true" : "false"; }
std::string value(std::uint64_t number) {
  // TOML integers are signed 64-bit; a larger count is written as the digit
  // text, which the reader takes back.
  if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return toml_string(std::to_string(number));
  }
  return std::to_string(number);
}
std::string value(std::uint32_t number) { return std::to_string(number); }
std::string value(data_model::LogLevel level) {
  return toml_string(boost::describe::enum_to_string(level, "Any"));
}
std::string value(const std::filesystem::path& path) { return toml_string(path.string()); }
// The password and one-time code are secrets: this text goes into diagnostics
// packages. The code's place says "redacted" even when there is none, so the
// text does not tell whether one was configured.
std::string value(const LoginAs& login) {
  return array({toml_string(login.username), toml_string(kRedacted), toml_string(kRedacted)});
}
std::string value(const std::vector<std::string>& texts) {
  std::vector<std::string> elements;
  for (const auto& text : texts) elements.push_back(toml_string(text));
  return array(elements);
}
std::string value(const std::vector<IpNetwork>& networks) {
  std::vector<std::string> elements;
  for (const auto& network : networks) elements.push_back(toml_string(to_string(network)));
  return array(elements);
}

template <class T>
void write_key(std::string& out, std::string_view key, const T& member) {
  out += fmt::format("{} = {}\n", key, value(member));
}
template <class T>
void write_key(std::string& out, std::string_view key, const std::optional<T>& member) {
  if (member) write_key(out, key, *member);
}

}  // namespace

std::string runtime_config_to_toml(const RuntimeConfig& config) {
  std::string out;
  boost::mp11::mp_for_each<
      boost::describe::describe_members<RuntimeConfig, boost::describe::mod_public>>(
      [&](auto d) { write_key(out, d.name, config.*d.pointer); });
  return out;
}

}  // namespace manager
