/*
 * Answers session listings and queries from a list the test sets, with failures scripted ahead.
 * Setters and readers take the same mutex, so a test can change the sessions while another thread
 * reads them. Scripted errors are looked at before the list and are not used up by a call.
 */
#include "manager/src/platform/fake/fake_sessions.hpp"

namespace manager::platform::fake {

void FakeSessionSource::set(std::vector<Session> sessions) {
  std::lock_guard lock(mutex_);
  sessions_ = std::move(sessions);
}

void FakeSessionSource::fail_enumerate(std::optional<OsError> error) {
  std::lock_guard lock(mutex_);
  enumerate_error_ = std::move(error);
}

// A later call for the same session and text replaces the earlier error.
void FakeSessionSource::fail_query(std::uint32_t session, SessionInfoClass info, OsError error) {
  std::lock_guard lock(mutex_);
  query_errors_[{session, info}] = std::move(error);
}

base::Result<std::vector<SessionEntry>, OsError> FakeSessionSource::enumerate() const {
  std::lock_guard lock(mutex_);
  if (enumerate_error_) return std::unexpected(*enumerate_error_);
  std::vector<SessionEntry> out;
  for (const auto& s : sessions_) out.push_back({.id = s.id, .station = s.station, .state = s.state});
  return out;
}

base::Result<std::string, OsError> FakeSessionSource::query(std::uint32_t session, SessionInfoClass info) const {
  std::lock_guard lock(mutex_);
  // The scripted error wins even for a session that is not in the list.
  if (auto it = query_errors_.find({session, info}); it != query_errors_.end()) return std::unexpected(it->second);
  for (const auto& s : sessions_) {
    if (s.id == session) return info == SessionInfoClass::UserName ? s.user : s.domain;
  }
  return std::unexpected(OsError::of(OsError::kInvalidParameter));
}

}  // namespace manager::platform::fake
