/*
 * Turns resolver configuration text into servers, a time-out and an attempt count, reading no file
 * itself. Each line is split into words, and the first decides whether the server or the option
 * parser takes the rest. A malformed address or number is dropped without an error, leaving the
 * defaults or earlier values.
 */
#include "base/net/resolver_file.hpp"

#include <net/if.h>

#include <algorithm>
#include <charconv>

namespace base::net {

namespace {

constexpr std::chrono::seconds kMaxTimeout{30};
constexpr int kMaxAttempts = 5;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// The words of one line, up to a comment.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && is_space(line[at])) ++at;
    // Only at the start of a word does either sign open a comment: "a#b" stays one word.
    if (at == line.size() || line[at] == '#' || line[at] == ';') break;
    std::size_t end = at;
    while (end < line.size() && !is_space(line[end])) ++end;
    words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

std::optional<int> number_after(std::string_view word, std::string_view prefix) {
  if (!word.starts_with(prefix)) return std::nullopt;
  int value = 0;
  const auto digits = word.substr(prefix.size());
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole rest must be a number that fits an int: "5s", "-1", an empty rest or an overflow
  // give none.
  if (ec != std::errc() || end != digits.data() + digits.size() || value < 0) return std::nullopt;
  return value;
}

void apply_option(ResolverFile& file, std::string_view word) {
  if (const auto timeout = number_after(word, "timeout:")) {
    // "timeout:0" becomes 1 s, "timeout:60" 30 s.
    file.timeout = std::clamp(std::chrono::seconds(*timeout), std::chrono::seconds(1), kMaxTimeout);
  } else if (const auto attempts = number_after(word, "attempts:")) {
    file.attempts = std::clamp(*attempts, 1, kMaxAttempts);
  }
}

std::optional<NameServer> name_server(std::string_view word) {
  const std::size_t percent = word.find('%');
  const std::string literal(word.substr(0, percent));
  boost::system::error_code ec;
  if (percent == std::string_view::npos) {
    const auto address = boost::asio::ip::make_address(literal, ec);
    if (ec) return std::nullopt;
    return NameServer{.address = address, .zone = {}};
  }
  auto v6 = boost::asio::ip::make_address_v6(literal, ec);
  std::string zone(word.substr(percent + 1));
  if (ec || zone.empty()) return std::nullopt;
  // An interface's name, or its index as a number.
  unsigned long scope = ::if_nametoindex(zone.c_str());
  if (scope == 0) {
    const auto [end, number_ec] = std::from_chars(zone.data(), zone.data() + zone.size(), scope);
    // A partial parse of "2x" has already stored 2, so it is undone; the server stays, with scope
    // 0.
    if (number_ec != std::errc() || end != zone.data() + zone.size()) scope = 0;
  }
  v6.scope_id(static_cast<unsigned int>(scope));
  return NameServer{.address = v6, .zone = std::move(zone)};
}

}  // namespace

std::string NameServer::text() const {
  if (zone.empty()) return address.to_string();
  // With a scope set, to_string would add a zone suffix of its own before this one.
  boost::asio::ip::address_v6 bare = address.to_v6();
  bare.scope_id(0);
  return bare.to_string() + "%" + zone;
}

ResolverFile read_resolver_file(std::string_view text, std::optional<std::string_view> env_options) {
  ResolverFile file;
  while (!text.empty()) {
    // A last line without a newline gives npos, cut here to the text's size.
    const std::size_t end = std::min(text.find('\n'), text.size());
    const auto words = words_of(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
    if (words.size() < 2) continue;
    if (words[0] == "nameserver") {
      if (file.servers.size() == ResolverFile::kMaxServers) continue;
      // A malformed address takes none of the kMaxServers places.
      if (auto server = name_server(words[1])) file.servers.push_back(std::move(*server));
    } else if (words[0] == "options") {
      for (std::size_t i = 1; i < words.size(); ++i) apply_option(file, words[i]);
    }
  }
  if (env_options) {
    // No leading "options" word here, so every word counts; applied last, they override the
    // file's.
    for (const auto word : words_of(*env_options)) apply_option(file, word);
  }
  return file;
}

}  // namespace base::net
