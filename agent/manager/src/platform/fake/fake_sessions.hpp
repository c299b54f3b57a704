/*
 * Declares a session source whose listing and texts come from memory, one lock guarding the list
 * and both kinds of scripted failure.
 */
#pragma once
// In-process sessions for tests: a scripted list, per-session texts, and
// failures of the listing or of one query.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "manager/src/platform/sessions.hpp"

namespace manager::platform::fake {

class FakeSessionSource final : public SessionSource {
 public:
  // The listing passes on the id, station and state; user and domain come out only through a
  // query.
  struct Session {
    std::uint32_t id = 0;
    std::string station{};
    SessionState state = SessionState::Active;
    std::string user{};
    std::string domain{};
  };

  void set(std::vector<Session> sessions);
  void fail_enumerate(std::optional<OsError> error);
  void fail_query(std::uint32_t session, SessionInfoClass info, OsError error);

  base::Result<std::vector<SessionEntry>, OsError> enumerate() const override;
  base::Result<std::string, OsError> query(std::uint32_t session, SessionInfoClass info) const override;

 private:
  // Mutable because the const readers lock it too.
  mutable std::mutex mutex_;
  std::vector<Session> sessions_;
  std::optional<OsError> enumerate_error_;
  // Keyed by session and text together, so a session's user query can fail while its domain query
  // still answers.
  std::map<std::pair<std::uint32_t, SessionInfoClass>, OsError> query_errors_;
};

}  // namespace manager::platform::fake
