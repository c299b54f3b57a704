/*
 * Translates between Linux accounts and Windows-style SIDs in both directions. A local SID is the
 * machine's authorities followed by the uid, so going from SID to account strips that prefix and
 * looks the uid up in the passwd database, while the other direction looks up the name and appends
 * its uid. SYSTEM is answered from constants before the machine id or the passwd database is
 * consulted. The machine id is read on first need, and the outcome, found or not, serves later
 * calls on the same object. Misses come back as kNoneMapped, while name service errors are passed
 * through.
 */
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "base/log/log.hpp"
#include "manager/src/platform/host_name.hpp"
#include "manager/src/platform/linux/errno_error.hpp"
#include "manager/src/platform/linux/linux_accounts.hpp"
#include "manager/src/platform/sid.hpp"

namespace manager::platform {
namespace {

constexpr std::string_view kLogTarget = "manager::platform::user";

constexpr std::string_view kSystemName = "SYSTEM";
constexpr std::string_view kSystemDomain = "NT AUTHORITY";

// Name services may answer with more than the suggested buffer; a larger
// answer than this is an error rather than an unbounded allocation.
constexpr std::size_t kMaxPasswdBuffer = 1 << 20;

// Folds A to Z alone, so the result does not depend on the locale and other bytes must match
// exactly. It serves domains and the SYSTEM name; local account names go to the name service with
// their case as given.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

struct PasswdEntry {
  std::string name;
  std::uint32_t uid = 0;
};

// One getpw*_r call with a growing buffer: the entry, none when there is no
// such account, or the name service's error.
template <class Lookup>
base::Result<std::optional<PasswdEntry>, OsError> passwd_lookup(Lookup lookup) {
  // sysconf returns -1 when the system has no suggestion; the buffer then starts at 1024 bytes.
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
  while (true) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int err = lookup(&entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit. From 1024 bytes, ten doublings reach 1048576; an ERANGE
    // at that size is no longer retried and leaves through the error return below.
    if (err == ERANGE && buffer.size() < kMaxPasswdBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // "Not found" comes as 0 with no entry, or (for some name services) as
    // one of these codes.
    if (found == nullptr && (err == 0 || err == ENOENT || err == ESRCH || err == EBADF || err == EPERM)) {
      return std::optional<PasswdEntry>();
    }
    if (err != 0) return std::unexpected(os_error_from_errno(err));
    // The name must be copied, since pw_name points into the local buffer. found is not null here:
    // err is 0, and 0 without an entry has already returned.
    return std::optional<PasswdEntry>(PasswdEntry{.name = found->pw_name, .uid = found->pw_uid});
  }
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  text.resize(64);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than 64 bytes ends the read in a failed state, yet gcount still holds what
  // arrived: 32 digits and a newline give 33.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

class LinuxAccounts final : public Accounts {
 public:
  explicit LinuxAccounts(LinuxAccountsOptions options) : options_(std::move(options)) {}

  base::Result<OsUser, OsError> sid_to_account(std::string_view text) const override {
    auto sid = parse_sid(text);
    if (!sid) return std::unexpected(OsError::of(OsError::kInvalidSid));
    // Checked before the local prefix, so SYSTEM resolves even on a machine without a machine id.
    if (*sid == local_system_sid()) {
      return OsUser{.name = std::string(kSystemName), .domain = std::string(kSystemDomain), .sid = sid->to_string()};
    }
    auto uid = local_uid(*sid);
    if (!uid) return std::unexpected(OsError::of(OsError::kNoneMapped));
    const std::uint32_t wanted = *uid;
    auto entry = passwd_lookup([wanted](passwd* e, char* buffer, std::size_t size, passwd** found) {
      return ::getpwuid_r(wanted, e, buffer, size, found);
    });
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return std::unexpected(OsError::of(OsError::kNoneMapped));
    return OsUser{.name = std::move((*entry)->name), .domain = domain(), .sid = sid->to_string()};
  }

  base::Result<OsUser, OsError> account_to_sid(std::string_view name, std::string_view domain_text) const override {
    OsUser user{.name = std::string(name), .domain = std::string(domain_text), .sid = {}};
    if (equal_ignoring_case(domain_text, kSystemDomain)) {
      if (!equal_ignoring_case(name, kSystemName)) return std::unexpected(OsError::of(OsError::kNoneMapped));
      user.sid = local_system_sid().to_string();
      return user;
    }
    // An empty domain stands for this machine. A domain that is given must equal the host name, or
    // the passwd database is not asked at all.
    if (!domain_text.empty() && !equal_ignoring_case(domain_text, domain())) {
      return std::unexpected(OsError::of(OsError::kNoneMapped));
    }
    // getpwnam_r needs a terminating zero, which a string_view does not promise.
    const std::string wanted(name);
    auto entry = passwd_lookup([&wanted](passwd* e, char* buffer, std::size_t size, passwd** found) {
      return ::getpwnam_r(wanted.c_str(), e, buffer, size, found);
    });
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return std::unexpected(OsError::of(OsError::kNoneMapped));
    auto sid = uid_to_sid((*entry)->uid);
    if (!sid) {
      // The account exists but this machine has no SID prefix: the account
      // cannot be named by SID.
      const OsError error = OsError::of(OsError::kGenFailure);
      // The failure goes to the log and to stdout; the flush makes the line appear at once even
      // when stdout is a buffered pipe.
      const std::string line = "LookupAccountNameW failed: " + error.message();
      MG_ERROR("{}", line);
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
      return std::unexpected(error);
    }
    user.sid = std::move(*sid);
    return user;
  }

  std::optional<std::string> uid_to_sid(std::uint32_t uid) const override {
    const auto* machine = machine_authorities();
    if (machine == nullptr) return std::nullopt;
    return local_account_sid(*machine, uid).to_string();
  }

 private:
  // Takes the uid out of a SID of this machine. The SID for uid 0 serves as the pattern:
  // authority, length and all numbers but the last must agree. With S-1-5-21-A-B-C-1000, the
  // numbers 21, A, B and C are compared and 1000 is returned; one number more or less gives none.
  std::optional<std::uint32_t> local_uid(const Sid& sid) const {
    const auto* machine = machine_authorities();
    if (machine == nullptr) return std::nullopt;
    const Sid prefix = local_account_sid(*machine, 0);
    if (sid.authority != prefix.authority || sid.sub_authorities.size() != prefix.sub_authorities.size()) {
      return std::nullopt;
    }
    for (std::size_t i = 0; i + 1 < prefix.sub_authorities.size(); ++i) {
      if (sid.sub_authorities[i] != prefix.sub_authorities[i]) return std::nullopt;
    }
    return sid.sub_authorities.back();
  }

  // Read once: the machine id does not change while the agent runs.
  const std::array<std::uint32_t, 3>* machine_authorities() const {
    // The first file whose text yields authorities wins; unreadable or unusable ones are passed
    // over. A run that finds nothing also counts as done, so the warning appears once per object
    // and the files are not tried again.
    std::call_once(machine_once_, [this] {
      for (const auto& file : options_.machine_id_files) {
        auto text = read_small_file(file);
        if (!text) continue;
        if (auto machine = machine_sid_authorities(*text)) {
          machine_ = *machine;
          return;
        }
      }
      MG_WARN("No machine id found; local accounts have no SID");
    });
    return machine_ ? &*machine_ : nullptr;
  }

  // Asked anew on each call, unlike the machine id. A host_name option replaces the system's name
  // completely: when it gives nothing, the domain is empty rather than the real host name.
  std::string domain() const {
    if (options_.host_name) return options_.host_name().value_or(std::string());
    auto name = host_name();
    return name ? std::move(*name) : std::string();
  }

  LinuxAccountsOptions options_;
  // Mutable because the const lookups fill the machine id lazily; call_once makes concurrent first
  // calls wait for the one that reads.
  mutable std::once_flag machine_once_;
  mutable std::optional<std::array<std::uint32_t, 3>> machine_;
};

}  // namespace

std::shared_ptr<const Accounts> make_linux_accounts(LinuxAccountsOptions options) {
  return std::make_shared<const LinuxAccounts>(std::move(options));
}

std::shared_ptr<const Accounts> make_accounts() { return make_linux_accounts(); }

}  // namespace manager::platform
