/*
 * Builds the map of signed-in users in one walk: list the sessions, query user and domain of each,
 * drop those without a user or in other states, resolve the rest to a SID and keep the first
 * session per SID. Any failure on the way ends the walk and discards what was gathered.
 */
#include "manager/src/platform/sessions.hpp"

#include <set>

#include <fmt/format.h>

#include "base/log/log.hpp"

namespace manager::platform {
namespace {

constexpr std::string_view kLogTarget = "manager::platform::windows::security";

base::Result<std::string, PlatformError> session_string(const SessionSource& sessions, std::uint32_t id,
                                                        SessionInfoClass info) {
  auto text = sessions.query(id, info);
  if (!text) {
    // The log line ends with the number of the info class, 5 for the user name and 7 for the
    // domain.
    MG_WARN("WTSQuerySessionInformationW: WIN32_ERROR({}), {}", text.error().code, static_cast<std::uint32_t>(info));
    return std::unexpected(PlatformError::from_os(text.error()));
  }
  return std::move(*text);
}

}  // namespace

base::Result<ActiveUserMap, PlatformError> query_active_users(const SessionSource& sessions,
                                                              const Accounts& accounts) {
  // The local pointer owns the snapshot that `walk` refers to, so it has to live until the last
  // query.
  const std::unique_ptr<const SessionSource> snapshot = sessions.snapshot();
  const SessionSource& walk = snapshot ? *snapshot : sessions;
  auto listed = walk.enumerate();
  if (!listed) return std::unexpected(PlatformError::from_os(listed.error()));
  MG_DEBUG("Total sessions: {}", listed->size());

  ActiveUserMap users;
  std::set<std::string> sids;
  for (std::size_t i = 0; i < listed->size(); ++i) {
    const SessionEntry& session = (*listed)[i];
    auto user = session_string(walk, session.id, SessionInfoClass::UserName);
    if (!user) return std::unexpected(std::move(user.error()));
    auto domain = session_string(walk, session.id, SessionInfoClass::DomainName);
    if (!domain) return std::unexpected(std::move(domain.error()));
    const auto state = static_cast<std::uint32_t>(session.state);
    MG_DEBUG("SESSION {}, id: {} STATE: WTS_CONNECTSTATE_CLASS({}) stationName: Ok(\"{}\"), username: {}, domain: {}", i,
             session.id, state, session.station, *user, *domain);
    // Filtering comes before the account look-up, so an empty user name is never looked up.
    if (user->empty() || (session.state != SessionState::Active && session.state != SessionState::Disconnected)) {
      MG_DEBUG("Ignoring session {} because it is not active (WTS_CONNECTSTATE_CLASS({}))", session.id, state);
      continue;
    }
    auto account = accounts.account_to_sid(*user, *domain);
    if (!account) {
      return std::unexpected(PlatformError::other("lookup user", base::Error(account.error().message())));
    }
    // The map is keyed by session id and cannot notice a repeated user; the set does, and
    // insertion fails for a SID already met.
    if (!sids.insert(account->sid).second) {
      MG_DEBUG("Ignoring session {} because it's the same sid as another session", session.id);
      continue;
    }
    users.emplace(session.id, std::move(*account));
  }
  return users;
}

}  // namespace manager::platform
