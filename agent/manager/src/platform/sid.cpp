/*
 * Converts SIDs between text and a `Sid` value, and derives the SIDs of this machine's accounts.
 * Parsing cuts the text at its dashes and passes each piece to a strict number reader; one bad
 * piece rejects the whole text, so no half-filled SID comes back. Account SIDs take two steps: the
 * machine id is hashed to three 32-bit numbers, which are then set between the fixed 21 and the
 * uid. Nothing is kept between calls.
 */
#include "manager/src/platform/sid.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace manager::platform {
namespace {

constexpr std::uint64_t kMaxAuthority = (std::uint64_t{1} << 48) - 1;

// Application-specific key of the machine-id hash: another program hashing
// the same machine id gets unrelated values.
constexpr std::string_view kMachineKey = "marrowgate local account SID v1";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Exactly `text.size()` hex digits; no sign, no prefix.
std::optional<std::uint64_t> hex_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // from_chars stops at the first character it cannot use and still reports success, so "1g" is
  // caught only by the comparison of `end` with the end of the text.
  if (text.empty() || text.front() == '-' || text.front() == '+' || ec != std::errc() ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// A run of decimal digits up to the next '-' (or the end), within `limit`.
std::optional<std::uint64_t> decimal(std::string_view text, std::uint64_t limit) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so with a 32-bit limit the value never nears 64 bits: "4294967296"
    // stands at 429496729 before its last digit and fails on it.
    if (value > limit) return std::nullopt;
  }
  return value;
}

std::optional<std::uint64_t> authority(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    // Twelve hex digits are exactly 48 bits; "0x1" is refused, not padded.
    if (text.size() != 12) return std::nullopt;
    return hex_number(text);
  }
  return decimal(text, std::numeric_limits<std::uint32_t>::max());
}

}  // namespace

std::string Sid::to_string() const {
  std::string out = "S-1-";
  if (authority > std::numeric_limits<std::uint32_t>::max()) {
    // Padded to twelve digits because `authority` accepts no other length; otherwise the output
    // could not be parsed again.
    fmt::format_to(std::back_inserter(out), "0x{:012X}", authority);
  } else {
    fmt::format_to(std::back_inserter(out), "{}", authority);
  }
  for (std::uint32_t sub : sub_authorities) fmt::format_to(std::back_inserter(out), "-{}", sub);
  return out;
}

std::optional<Sid> parse_sid(std::string_view text) {
  if (text.size() < 4 || (text[0] != 'S' && text[0] != 's') || text.substr(1, 3) != "-1-") return std::nullopt;
  text.remove_prefix(4);
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t dash = text.find('-');
    // Without a further dash this takes the rest. A trailing dash leaves an empty last piece,
    // which `decimal` refuses.
    parts.push_back(text.substr(0, dash));
    if (dash == std::string_view::npos) break;
    text.remove_prefix(dash + 1);
  }
  // `parts` holds at least one piece here, so the subtraction cannot wrap.
  if (parts.size() - 1 > Sid::kMaxSubAuthorities) return std::nullopt;
  Sid sid;
  auto auth = authority(parts.front());
  if (!auth || *auth > kMaxAuthority) return std::nullopt;
  sid.authority = *auth;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    auto sub = decimal(parts[i], std::numeric_limits<std::uint32_t>::max());
    if (!sub) return std::nullopt;
    sid.sub_authorities.push_back(static_cast<std::uint32_t>(*sub));
  }
  return sid;
}

std::optional<std::array<std::uint32_t, 3>> machine_sid_authorities(std::string_view machine_id) {
  if (machine_id.ends_with('\n')) machine_id.remove_suffix(1);
  if (machine_id.size() != 32) return std::nullopt;
  std::array<unsigned char, 16> id{};
  bool all_zero = true;
  for (std::size_t i = 0; i < id.size(); ++i) {
    auto byte = hex_number(machine_id.substr(2 * i, 2));
    if (!byte) return std::nullopt;
    id[i] = static_cast<unsigned char>(*byte);
    all_zero = all_zero && id[i] == 0;
  }
  if (all_zero) return std::nullopt;

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (HMAC(EVP_sha256(), kMachineKey.data(), static_cast<int>(kMachineKey.size()), id.data(), id.size(), digest,
           &digest_size) == nullptr ||
      digest_size < 12) {
    return std::nullopt;
  }
  std::array<std::uint32_t, 3> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The first twelve digest bytes, most significant first: 01 02 03 04 gives 0x01020304 on any
    // processor. Another order would change the SID of every local account.
    out[i] = (std::uint32_t{digest[4 * i]} << 24) | (std::uint32_t{digest[4 * i + 1]} << 16) |
             (std::uint32_t{digest[4 * i + 2]} << 8) | std::uint32_t{digest[4 * i + 3]};
  }
  return out;
}

Sid local_account_sid(const std::array<std::uint32_t, 3>& machine, std::uint32_t uid) {
  return Sid{.authority = 5, .sub_authorities = {21, machine[0], machine[1], machine[2], uid}};
}

Sid local_system_sid() { return Sid{.authority = 5, .sub_authorities = {18}}; }

}  // namespace manager::platform
