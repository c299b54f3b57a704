#pragma once
// The signed-in users of the machine: the sessions the system lists (id,
// window station, connection state) and, per session, its user and domain;
// from them the active-user map that decides whom to connect and whether
// connections are enabled at all.
//
// On Linux the sessions come from a stand-in source, "sessions.json" in the
// platform folder, or, without that file, from utmp (session_file.hpp).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error/error.hpp"
#include "manager/src/platform/os_error.hpp"
#include "manager/src/platform/os_user.hpp"
#include "manager/src/platform/platform_error.hpp"
#include "manager/src/platform/user.hpp"

namespace manager::platform {

// WTS_CONNECTSTATE_CLASS.
enum class SessionState : std::uint32_t {
  Active = 0,
  Connected = 1,
  ConnectQuery = 2,
  Shadow = 3,
  Disconnected = 4,
  Idle = 5,
  Listen = 6,
  Reset = 7,
  Down = 8,
  Init = 9,
};

// WTS_INFO_CLASS values the agent asks for.
enum class SessionInfoClass : std::uint32_t { UserName = 5, DomainName = 7 };

struct SessionEntry {
  std::uint32_t id = 0;
  std::string station{};
  SessionState state = SessionState::Active;
  friend bool operator==(const SessionEntry&, const SessionEntry&) = default;
};

class SessionSource {
 public:
  virtual ~SessionSource() = default;
  // Every session, in the system's order. Blocks.
  virtual base::Result<std::vector<SessionEntry>, OsError> enumerate() const = 0;
  // One text of a session (its user or domain name); empty when the
  // session has none. Blocks.
  virtual base::Result<std::string, OsError> query(std::uint32_t session, SessionInfoClass info) const = 0;
  // For a walk that lists the sessions and then queries each: a source that
  // answers both from one reading of the sessions, taken now, so that a
  // concurrent walk's reading never answers this one's queries. Null when
  // this source asks the system at every call. Blocks.
  virtual std::unique_ptr<const SessionSource> snapshot() const { return nullptr; }
};

// Session id -> the user signed in there, one entry per SID.
using ActiveUserMap = std::map<std::uint32_t, OsUser>;

// The sessions with a user whose state is Active or Disconnected, each user
// resolved to its SID; a user signed in twice keeps the session met first.
// A failed listing is an error, never an empty machine: callers would read
// it as "nobody signed in" and enable connections. A failed per-session
// query ends the walk with its error; a failed account look-up with Other
// "lookup user" around it.
base::Result<ActiveUserMap, PlatformError> query_active_users(const SessionSource& sessions,
                                                              const Accounts& accounts);

// The session source of this machine: the stand-in file in `platform_dir`,
// else utmp.
std::shared_ptr<const SessionSource> make_session_source(const std::string& platform_dir);

}  // namespace manager::platform
