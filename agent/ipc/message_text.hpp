#pragma once
// The diagnostic (log) form of a tray request.
//
// The generic form of base/codec/diagnostic.hpp is the redacted one: every
// secret a message carries (the password of Login, the token of OsLogin, the
// codes of OAuthLogin, VerifyMfa and PeerTeleport, the token of PeerTeleport
// and of every MfaChallenge) is a base::Secret and prints as "redacted";
// texts are quoted and escaped, so no line break reaches a log line. It is
// the only form for log lines, at every level.

#include "ipc/message.hpp"

#include <string>

namespace ipc {

// "Login { username: \"a\", password: redacted }", "Connect", "DebugLog(\"x\")".
void fmt_request_redacted(std::string& out, const Message& message);
std::string request_redacted(const Message& message);

}  // namespace ipc
