/*
 * Renders messages as text with secrets in clear, choosing the form from each value's type at
 * compile time. For optionals, results and described structs, `write_full` has `full` render the
 * inner values into strings of their own and inserts those as finished text. Types without a
 * branch here go to the writer's usual form.
 */
#include "ipc/test_support/full_text.hpp"

#include "base/codec/diagnostic.hpp"

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>

#include <type_traits>

namespace ipc::testing {
namespace {

using base::codec::DiagnosticWriter;

template <class T>
inline constexpr bool kIsBox = false;
template <class T>
inline constexpr bool kIsBox<Box<T>> = true;

// Declared ahead because `write_full` and `full` call each other to descend into nested values.
template <class T>
std::string full(const T& value);

// The diagnostic form, with each secret found on the way shown in clear.
// Only the shapes that messages use are walked; the rest print as usual.
template <class T>
void write_full(DiagnosticWriter& w, const T& value) {
  // Tested first, so that a secret reaches `expose()` before a later branch can print it in its
  // usual form.
  if constexpr (std::is_same_v<T, base::Secret>) {
    w.quoted(value.expose());
  } else if constexpr (kIsBox<T>) {
    // A box adds no text of its own.
    write_full(w, *value);
  } else if constexpr (base::codec::detail::kIsOptional<T>) {
    if (value) {
      w.tuple("Some").raw_item(full(*value)).finish();
    } else {
      w.raw("None");
    }
  } else if constexpr (base::codec::detail::kIsExpected<T>) {
    if (!value) {
      w.tuple("Err").raw_item(full(value.error())).finish();
    } else if constexpr (std::is_void_v<typename T::value_type>) {
      // A void result has no value to dereference, hence the compile-time split from the branch
      // below.
      w.raw("Ok(())");
    } else {
      w.tuple("Ok").raw_item(full(*value)).finish();
    }
  } else if constexpr (base::codec::detail::kIsVariant<T>) {
    // Prints the held alternative alone, without naming the variant or its index.
    std::visit([&w](const auto& alternative) { write_full(w, alternative); }, value);
  } else if constexpr (base::codec::detail::DescribedStruct<T> && !base::codec::detail::HasOwnForm<T>) {
    using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
    constexpr std::string_view name = base::codec::diagnostic_type_name<T>();
    if constexpr (base::codec::detail::tuple_style<T>()) {
      auto tuple = w.tuple(name);
      boost::mp11::mp_for_each<Members>([&](auto d) { tuple.raw_item(full(value.*d.pointer)); });
      tuple.finish();
    } else {
      auto record = w.record(name);
      boost::mp11::mp_for_each<Members>([&](auto d) { record.raw_field(d.name, full(value.*d.pointer)); });
      record.finish();
    }
  } else {
    w.value(value);
  }
}

template <class T>
std::string full(const T& value) {
  std::string out;
  DiagnosticWriter w(out);
  write_full(w, value);
  return out;
}

}  // namespace

void fmt_ipc_message(std::string& out, const Message& message) {
  DiagnosticWriter w(out);
  write_full(w, message);
}

void fmt_ipc_message_wrapper(std::string& out, const MessageWrapper& wrapper) {
  std::string msg;
  // Rendered beforehand and passed to `raw_field`, so the wrapper takes the clear text as it
  // stands.
  fmt_ipc_message(msg, wrapper.msg);
  DiagnosticWriter w(out);
  w.record("MessageWrapper").raw_field("msg", msg).field("id", wrapper.id).finish();
}

}  // namespace ipc::testing
