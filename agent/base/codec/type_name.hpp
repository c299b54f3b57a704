#pragma once
// The unqualified name of a type, without template arguments, as its
// declaration spells it: `manager::data_model::Paginated<X>` is "Paginated".
// Diagnostic forms and record error texts ("struct Paginated with 5
// elements") show it.

#include <cstddef>
#include <string_view>

namespace base::codec {

namespace detail {

template <class T>
constexpr std::string_view pretty_function() {
  return __PRETTY_FUNCTION__;
}

// "... [T = ns::Name<args>]" (clang) or "... [with T = ns::Name<args>; ...]"
// (gcc) -> "Name".
constexpr std::string_view short_type_name(std::string_view pretty) {
  const std::size_t start = pretty.find("T = ") + 4;
  const std::size_t end = pretty.find_first_of(";]", start);
  std::string_view full = pretty.substr(start, end - start);
  // Template arguments may hold "::" of their own: cut them off first.
  full = full.substr(0, full.find('<'));
  const std::size_t colons = full.rfind("::");
  return colons == std::string_view::npos ? full : full.substr(colons + 2);
}

}  // namespace detail

template <class T>
constexpr std::string_view type_name() {
  return detail::short_type_name(detail::pretty_function<T>());
}

}  // namespace base::codec
