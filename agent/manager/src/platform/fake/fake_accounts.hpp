#pragma once
// In-process accounts for tests: accounts by uid, local SIDs
// "S-1-5-21-1-2-3-<uid>", scriptable failures and a call log.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "manager/src/platform/user.hpp"

namespace manager::platform::fake {

class FakeAccounts final : public Accounts {
 public:
  static constexpr std::string_view kSidPrefix = "S-1-5-21-1-2-3-";

  // The SID `uid` has here.
  static std::string sid_of(std::uint32_t uid);

  // Adds (or replaces) the account of `uid`.
  void add(std::uint32_t uid, std::string name, std::string domain);

  // Every look-up by SID fails with this error while it is set.
  void fail_sid_lookups(std::optional<OsError> error);
  // `uid_to_sid` answers none while this is set.
  void set_no_machine_sid(bool none);

  base::Result<OsUser, OsError> sid_to_account(std::string_view sid) const override;
  base::Result<OsUser, OsError> account_to_sid(std::string_view name, std::string_view domain) const override;
  std::optional<std::string> uid_to_sid(std::uint32_t uid) const override;

  // "sid_to_account <sid>", "account_to_sid <domain>\<name>", "uid_to_sid <uid>".
  std::vector<std::string> calls() const;

 private:
  struct Entry {
    std::string name;
    std::string domain;
  };

  mutable std::mutex mutex_;
  std::map<std::uint32_t, Entry> accounts_;
  std::optional<OsError> sid_error_;
  bool no_machine_sid_ = false;
  mutable std::vector<std::string> calls_;
};

}  // namespace manager::platform::fake
