/*
 * Keeps a block flag for each firewall profile in a text file and turns the flags into one
 * nftables table, since Linux has no profiles of its own. The table exists while at least one flag
 * is set. FileSystemFirewall resolves the platform folder and hands out a FilePolicy, which holds
 * only the file's path and reads the flags afresh on each change. A change goes to nft first and
 * to the file second.
 */
#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "manager/src/platform/linux/inbound_block.hpp"
#include "manager/src/platform/platform_folder.hpp"
#include "manager/src/platform/system_firewall.hpp"

namespace manager::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTable = "mg_system_firewall";
constexpr std::array kProfiles{kFirewallProfileDomain, kFirewallProfilePrivate, kFirewallProfilePublic};

OsError failure(std::uint32_t hresult, std::string text) { return OsError(hresult, std::move(text)); }

// "<profile> <0|1>" per line; a missing file or line is a profile that lets
// traffic in.
std::map<std::int32_t, bool> read_profiles(const fs::path& file) {
  std::map<std::int32_t, bool> flags;
  for (const auto profile : kProfiles) flags[profile] = false;
  std::ifstream in(file);
  std::int32_t profile = 0;
  int block = 0;
  // Reading stops at the first text that is not a number; profiles not reached by then keep false.
  while (in >> profile >> block) {
    // Unknown profile numbers are dropped, so the keys stay those of kProfiles, which the check
    // for a valid profile relies on.
    if (flags.contains(profile)) flags[profile] = block != 0;
  }
  return flags;
}

bool any_blocks(const std::map<std::int32_t, bool>& flags) {
  for (const auto& [profile, block] : flags) {
    if (block) return true;
  }
  return false;
}

class FilePolicy final : public FirewallPolicy {
 public:
  explicit FilePolicy(fs::path file) : file_(std::move(file)) {}

  base::Result<void, OsError> put_block_all_inbound_traffic(std::int32_t profile, bool block) override {
    auto flags = read_profiles(file_);
    if (!flags.contains(profile)) return base::unexpected(failure(kEInvalidArg, "The parameter is incorrect."));
    const bool blocked_before = any_blocks(flags);
    flags[profile] = block;
    const bool blocks_now = any_blocks(flags);
    // nft is left alone when nothing was or will be blocked. With domain and private both set,
    // clearing domain keeps the table; clearing private afterwards removes it.
    if (blocks_now || blocked_before) {
      // When nft refuses, the return comes before the write, so the file keeps the old flags.
      if (auto applied = set_inbound_block(kTable, blocks_now); !applied) {
        return base::unexpected(failure(kEFail, "Unspecified error: " + applied.error().message()));
      }
    }
    std::ostringstream text;
    for (const auto& [p, b] : flags) text << p << ' ' << (b ? 1 : 0) << '\n';
    // The temporary file lies beside the real one, so the rename stays within one file system and
    // replaces it in a single step.
    const fs::path temporary = fs::path(file_).concat(".tmp");
    {
      std::ofstream out(temporary, std::ios::trunc);
      out << text.str();
      // Closing flushes the buffer, so a write that fails only then is still seen by the check
      // below.
      out.close();
      if (!out) return base::unexpected(failure(kEFail, "Unspecified error: cannot write " + temporary.string()));
    }
    std::error_code error;
    fs::rename(temporary, file_, error);
    if (error) return base::unexpected(failure(kEFail, "Unspecified error: " + error.message()));
    return {};
  }

 private:
  fs::path file_;
};

class FileSystemFirewall final : public SystemFirewall {
 public:
  base::Result<std::unique_ptr<FirewallPolicy>, OsError> create_policy() override {
    auto folder = platform_directory();
    if (!folder) return base::unexpected(failure(kEFail, "Unspecified error: " + folder.error().message()));
    return std::make_unique<FilePolicy>(*folder / "firewall_profiles");
  }
};

}  // namespace

std::unique_ptr<SystemFirewall> make_system_firewall() { return std::make_unique<FileSystemFirewall>(); }

}  // namespace manager::platform
