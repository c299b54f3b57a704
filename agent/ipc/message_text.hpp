#pragma once
// The diagnostic (log) forms of pipe messages.
//
// The generic form of base/codec/diagnostic.hpp is the redacted one: for any
// message, wrapper or record, `base::codec::diagnostic(value)` prints the
// password of Login, the token of OsLogin, the codes of OAuthLogin and
// VerifyMfa, the code and token of PeerTeleport and the token of every
// MfaChallenge as "redacted"; texts are quoted and escaped, so no line break
// reaches a log line. It is the only form for log lines, at every level.
//
// The full form shows those secrets in clear. It exists for tests and local
// debugging tools, never for a log line or a diagnostics package.

#include "ipc/message.hpp"

#include <string>

namespace ipc {

// "Login { username: \"a\", password: redacted }", "Connect", "DebugLog(\"x\")".
void fmt_request_redacted(std::string& out, const Message& message);
std::string request_redacted(const Message& message);

// The full form, secrets in clear.
void fmt_ipc_message(std::string& out, const Message& message);
// "MessageWrapper { msg: <full form>, id: 7 }".
void fmt_ipc_message_wrapper(std::string& out, const MessageWrapper& wrapper);

}  // namespace ipc
