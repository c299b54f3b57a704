/*
 * Turns version text into a Version and back, and orders versions. parse_version cuts the text
 * from the right, build metadata first, then the pre-release, and leaves the three numbers for
 * last. parse_requested_version runs that same parse and, if it refuses, runs it again on a
 * shortened text. Comparison splits the stored identifiers at their dots with the helper the
 * checks use, and counts on parsing to have refused malformed ones.
 */
#include "manager/src/updates/version.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace manager::updates {

namespace {

bool is_numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Keeps empty pieces: "a..b" gives "a", "" and "b", and empty text gives one empty piece, so the
// result always has an element. The checks rely on this to notice doubled or trailing separators.
// The pieces are views into the caller's buffer and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

base::Result<std::uint64_t> parse_number(std::string_view s, std::string_view what) {
  if (!is_numeric(s)) return std::unexpected(base::Error(fmt::format("invalid {} number '{}'", what, s)));
  if (s.size() > 1 && s[0] == '0') {
    return std::unexpected(base::Error(fmt::format("invalid leading zero in {} number '{}'", what, s)));
  }
  std::uint64_t value = 0;
  // Only digits get this far, so overflow is the one possible failure: 18446744073709551616 is one
  // above the 64-bit maximum.
  if (auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value); ec != std::errc()) {
    return std::unexpected(base::Error(fmt::format("{} number '{}' is too large", what, s)));
  }
  return value;
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones of a pre-release
// without leading zeros.
base::Result<void> check_identifiers(std::string_view text, bool pre_release) {
  const std::string_view what = pre_release ? "pre-release" : "build metadata";
  for (const std::string_view id : split(text, '.')) {
    // Also refuses a version ending in a bare "-" or "+", since the empty text after it splits
    // into one empty identifier.
    if (id.empty()) return std::unexpected(base::Error(fmt::format("empty identifier in {}", what)));
    const bool ok = std::all_of(id.begin(), id.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
    if (!ok) return std::unexpected(base::Error(fmt::format("invalid character in {} '{}'", what, text)));
    if (pre_release && is_numeric(id) && id.size() > 1 && id[0] == '0') {
      return std::unexpected(base::Error(fmt::format("invalid leading zero in pre-release '{}'", text)));
    }
  }
  return {};
}

// Works on the digits without converting them, so numbers too long for 64 bits still order
// correctly. Without leading zeros the longer text is the larger number: "11" beats "2" on length
// alone.
std::strong_ordering compare_numeric_text(std::string_view a, std::string_view b) {
  // Same value when same text; leading zeros are allowed in build metadata.
  while (a.size() > 1 && a[0] == '0') a.remove_prefix(1);
  while (b.size() > 1 && b[0] == '0') b.remove_prefix(1);
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  const auto left = split(a, '.');
  const auto right = split(b, '.');
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
    const bool ln = is_numeric(left[i]);
    const bool rn = is_numeric(right[i]);
    std::strong_ordering order = std::strong_ordering::equal;
    if (ln && rn) {
      order = compare_numeric_text(left[i], right[i]);
    } else if (ln != rn) {
      // A number ranks below an identifier that has a letter or hyphen: alpha.1 comes before
      // alpha.beta.
      order = ln ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      order = left[i].compare(right[i]) <=> 0;
    }
    if (order != 0) return order;
  }
  // All shared identifiers matched, so the longer list is higher: alpha is below alpha.1.
  return left.size() <=> right.size();
}

}  // namespace

std::string Version::to_string() const {
  std::string text = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre_release.empty()) text.append("-").append(pre_release);
  if (!build.empty()) text.append("+").append(build);
  return text;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // When just one side is a pre-release, that side is lower: 1.0.0-rc.1 comes before 1.0.0. Build
  // metadata, further down, raises a version instead.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (!a.pre_release.empty()) {
    if (auto c = compare_identifiers(a.pre_release, b.pre_release); c != 0) return c;
  }
  if (a.build.empty() != b.build.empty()) {
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  if (a.build.empty()) return std::strong_ordering::equal;
  return compare_identifiers(a.build, b.build);
}

base::Result<Version> parse_version(std::string_view text) {
  Version version;
  std::string_view core = text;
  // The plus must be cut first because build metadata may contain hyphens; in "1.0.0+a-b" the dash
  // search would otherwise split inside it.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    version.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (auto ok = check_identifiers(version.build, false); !ok) return std::unexpected(ok.error());
  }
  // Only the first hyphen separates, so "1.0.0-x-y.z" has the pre-release "x-y.z".
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (auto ok = check_identifiers(version.pre_release, true); !ok) return std::unexpected(ok.error());
  }
  const auto parts = split(core, '.');
  if (parts.size() != 3) {
    return std::unexpected(base::Error(fmt::format("expected major.minor.patch, got '{}'", text)));
  }
  auto major = parse_number(parts[0], "major");
  if (!major) return std::unexpected(major.error());
  auto minor = parse_number(parts[1], "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = parse_number(parts[2], "patch");
  if (!patch) return std::unexpected(patch.error());
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

base::Result<Version> parse_requested_version(std::string_view text) {
  if (auto version = parse_version(text)) return version;
  auto parts = split(text, '.');
  if (parts.size() > 3) parts.resize(3);
  std::string shortened;
  for (const auto part : parts) {
    if (!shortened.empty()) shortened.push_back('.');
    shortened.append(part);
  }
  auto version = parse_version(shortened);
  if (version) return version;
  return std::unexpected(
      base::Error(fmt::format("Unable to parse requested version: '{}'", text), std::move(version.error())));
}

}  // namespace manager::updates
