#pragma once
// The agent's versions as the management service names them.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.hpp"

namespace manager::updates {

// A semantic version (SemVer 2.0.0).
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // empty: none
  std::string build;        // empty: none

  // "2.6.0", "2.6.0-rc.1", "2.6.0+1".
  std::string to_string() const;

  // SemVer precedence, then the build metadata as the last tie-break: none
  // below any, then identifier by identifier as pre-releases compare.
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

// Strict: three decimal numbers without leading zeros, an optional
// "-pre-release" and "+build", nothing else.
base::Result<Version> parse_version(std::string_view text);

// As the server writes it: strictly, else its first three dot-separated
// pieces ("2.7.1.40" is 2.7.1); else "Unable to parse requested version:
// '<text>'".
base::Result<Version> parse_requested_version(std::string_view text);

}  // namespace manager::updates
