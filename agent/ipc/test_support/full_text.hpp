#pragma once
// The full text forms of pipe messages, secrets in clear, for tests only:
// the product prints every message in its diagnostic form
// (base/codec/diagnostic.hpp), where a base::Secret prints as "redacted".
// This form is that one with each secret written as a quoted, escaped text.

#include "ipc/message.hpp"

#include <string>

namespace ipc::testing {

// `Login { username: "a", password: "pw" }`.
void fmt_ipc_message(std::string& out, const Message& message);
// "MessageWrapper { msg: <full form>, id: 7 }".
void fmt_ipc_message_wrapper(std::string& out, const MessageWrapper& wrapper);

}  // namespace ipc::testing
