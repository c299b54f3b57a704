#pragma once
// The session stand-in: "sessions.json" in the platform folder, when
// present, lists the sessions:
//
//   {"sessions": [{"id": 1, "station": "Console", "state": 0,
//                  "user": "alice", "domain": "HOST"}]}
//
// `state` is the WTS_CONNECTSTATE_CLASS number (0 active, 4 disconnected;
// default 0), `station`, `user` and `domain` default to empty, the domain of
// a user then being the host name. Without the file the sessions are the
// live login records of utmp (a session per logged-in terminal, its id the
// login's session id, station the terminal). A file that cannot be read or
// parsed fails the listing: it is never read as "nobody signed in".

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "manager/src/platform/sessions.hpp"

namespace manager::platform {

inline constexpr const char* kSessionsFile = "sessions.json";

struct SessionFileOptions {
  std::filesystem::path sessions_file{};
  std::filesystem::path utmp_file = "/var/run/utmp";
  // The domain of users whose entry names none; empty: the host name.
  std::function<std::optional<std::string>()> host_name{};
};

std::shared_ptr<const SessionSource> make_file_session_source(SessionFileOptions options);

}  // namespace manager::platform
