#include "ipc/message_text.hpp"

#include "base/codec/diagnostic.hpp"

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>

namespace ipc {
namespace {

using base::codec::DiagnosticWriter;

// A described record with every field shown, the redacted ones included.
template <class T>
void write_unredacted(DiagnosticWriter& w, const T& value) {
  auto record = w.record(base::codec::diagnostic_type_name<T>());
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
      [&](auto d) { record.field(d.name, value.*d.pointer); });
  record.finish();
}

std::string unredacted_challenge(const std::optional<MfaChallenge>& challenge) {
  std::string out;
  DiagnosticWriter w(out);
  if (!challenge) {
    w.raw("None");
  } else {
    w.raw("Some(");
    write_unredacted(w, *challenge);
    w.raw(")");
  }
  return out;
}

void write_full(DiagnosticWriter& w, const Message& message) {
  std::visit(
      [&w](const auto& m) {
        using M = std::remove_cvref_t<decltype(m)>;
        if constexpr (std::is_same_v<M, msg::LoginResult>) {
          w.raw("LoginResult(");
          w.record("LoginResult")
              .field("mfa_enrollment", m.value.mfa_enrollment)
              .raw_field("challenge", unredacted_challenge(m.value.challenge))
              .field("error", m.value.error)
              .finish();
          w.raw(")");
        } else if constexpr (std::is_same_v<M, msg::TeleportChallenge>) {
          if (m.value) {
            w.raw("TeleportChallenge(Ok(");
            write_unredacted(w, *m.value);
            w.raw("))");
          } else {
            w.value(m);
          }
        } else if constexpr (requires { M::kDiagnosticRedacted; }) {
          write_unredacted(w, m);
        } else {
          w.value(m);
        }
      },
      message);
}

}  // namespace

void fmt_request_redacted(std::string& out, const Message& message) { base::codec::append_diagnostic(out, message); }

std::string request_redacted(const Message& message) {
  std::string out;
  fmt_request_redacted(out, message);
  return out;
}

void fmt_ipc_message(std::string& out, const Message& message) {
  DiagnosticWriter w(out);
  write_full(w, message);
}

void fmt_ipc_message_wrapper(std::string& out, const MessageWrapper& wrapper) {
  std::string msg;
  fmt_ipc_message(msg, wrapper.msg);
  DiagnosticWriter w(out);
  w.record("MessageWrapper").raw_field("msg", msg).field("id", wrapper.id).finish();
}

}  // namespace ipc
