#pragma once
// SIDs in their string form ("S-1-5-21-1004336348-1177238915-682003330-1000")
// and the SIDs of local accounts on Linux.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace manager::platform {

struct Sid {
  static constexpr std::size_t kMaxSubAuthorities = 15;

  std::uint64_t authority = 0;  // 48 bits
  std::vector<std::uint32_t> sub_authorities;

  // The canonical form: "S-1-", the authority in decimal (in hex with "0x"
  // when it does not fit 32 bits), then each sub-authority in decimal.
  std::string to_string() const;

  friend bool operator==(const Sid&, const Sid&) = default;
};

// Reads the string form: "S-1-" (the "S" in either case), the identifier
// authority in decimal (below 2^32) or as "0x" and twelve hex digits, then
// at most 15 sub-authorities, each a decimal below 2^32. Leading zeros are
// allowed; signs, blanks and anything else are not.
std::optional<Sid> parse_sid(std::string_view text);

// The three sub-authorities that stand for this machine in the SIDs of its
// local accounts, derived from the machine id (32 hex digits, as in
// /etc/machine-id; one line end after them is allowed). The machine id is
// never shown: SIDs reach log lines and telemetry, so only a keyed hash of
// it is used. None when the text is not a machine id.
std::optional<std::array<std::uint32_t, 3>> machine_sid_authorities(std::string_view machine_id);

// "S-1-5-21-A-B-C-<uid>".
Sid local_account_sid(const std::array<std::uint32_t, 3>& machine, std::uint32_t uid);

// The SID of the local system account, "S-1-5-18".
Sid local_system_sid();

}  // namespace manager::platform
