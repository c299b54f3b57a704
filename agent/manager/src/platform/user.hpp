#pragma once
// Accounts and their SIDs: the record through which the agent names an
// account everywhere, and the look-ups between a SID in its string form and
// an account.
//
// On Linux an account is a passwd entry. A local uid has the SID
// "S-1-5-21-A-B-C-<uid>", where A-B-C identify this machine (see sid.hpp),
// so that code filtering logons by SID prefix works as it does on Windows.
// The account's domain is the machine's host name. The well-known SID of the
// local system account, "S-1-5-18", names SYSTEM in "NT AUTHORITY".
//
// The look-ups may wait on the name service (passwd can be served over the
// network): call them from the blocking pool.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.hpp"
#include "manager/src/platform/os_error.hpp"
#include "manager/src/platform/os_user.hpp"

namespace manager::platform {

class Accounts {
 public:
  virtual ~Accounts() = default;

  // The account a SID names. OsError::kInvalidSid for text that is not a
  // SID, OsError::kNoneMapped for a SID that names no account. The result's
  // `sid` is the canonical form of the SID, not the caller's text.
  virtual base::Result<OsUser, OsError> sid_to_account(std::string_view sid) const = 0;

  // The SID of the account `name` in `domain`; the result keeps the
  // caller's `name` and `domain` unchanged. OsError::kNoneMapped when there
  // is no such account.
  virtual base::Result<OsUser, OsError> account_to_sid(std::string_view name, std::string_view domain) const = 0;

  // The SID text of a local uid, as the owner SID of a process running as
  // that uid; none when this machine's SID prefix is unknown. Does not ask
  // whether an account has that uid.
  virtual std::optional<std::string> uid_to_sid(std::uint32_t uid) const = 0;
};

// The machine's accounts (passwd, /etc/machine-id, the host name).
std::shared_ptr<const Accounts> make_accounts();

}  // namespace manager::platform
