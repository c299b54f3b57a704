#pragma once
// Named fields of events and spans.
//
// A value is written in its plain fmt text form ("{}"), texts without quotes,
// as the agent's lines expect (`version=2.6.0`). Wrap a value in `quoted()`
// to write it in double quotes, escaped as the diagnostic form escapes texts,
// for texts from outside that may hold blanks or line breaks.
//
// A base::Secret prints as "redacted" in a message and as a field; fmt
// refuses it a format spec and `quoted()` refuses it outright, so a log line
// has no way to show one.

#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "base/codec/escape.hpp"
#include "base/secret/secret.hpp"

namespace base::log {

template <class V>
struct Field {
  std::string_view name;
  // Fields live only for the duration of the log statement that makes them.
  const V& value;
};

template <class V>
Field<V> field(std::string_view name, const V& value) {
  return Field<V>{name, value};
}

template <class V>
struct Quoted {
  const V& value;
};

template <class V>
Quoted<V> quoted(const V& value) {
  static_assert(!std::is_same_v<V, Secret>, "a secret is never quoted: it prints as redacted");
  return Quoted<V>{value};
}

template <class T>
inline constexpr bool kIsField = false;
template <class V>
inline constexpr bool kIsField<Field<V>> = true;

}  // namespace base::log

template <class V>
struct fmt::formatter<base::log::Quoted<V>> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Context>
  auto format(const base::log::Quoted<V>& q, Context& ctx) const {
    fmt::memory_buffer text;
    fmt::format_to(fmt::appender(text), "{}", q.value);
    const std::string out =
        base::codec::quoted(std::string_view(text.data(), text.size()), base::codec::Quoting::Diagnostic);
    return std::copy(out.begin(), out.end(), ctx.out());
  }
};
