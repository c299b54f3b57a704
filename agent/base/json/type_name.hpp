#pragma once
// The unqualified name of a type, without template arguments, as the type's
// declaration spells it: `manager::data_model::Paginated<X>` is "Paginated".
// Records use it in their error texts ("struct Paginated with 5 elements").

#include <string_view>

namespace base::json {

namespace detail {

template <class T>
constexpr std::string_view pretty_function() {
  return __PRETTY_FUNCTION__;
}

constexpr std::string_view short_type_name(std::string_view pretty) {
  // "... [T = a::b::Name<args>]" with clang; "... [with T = a::b::Name<args>; ...]" with gcc.
  const std::size_t start = pretty.find("T = ") + 4;
  std::size_t end = pretty.find_first_of(";]", start);
  std::string_view full = pretty.substr(start, end - start);
  if (const std::size_t angle = full.find('<'); angle != std::string_view::npos) full = full.substr(0, angle);
  if (const std::size_t colon = full.rfind("::"); colon != std::string_view::npos) full = full.substr(colon + 2);
  return full;
}

}  // namespace detail

template <class T>
constexpr std::string_view type_name() {
  return detail::short_type_name(detail::pretty_function<T>());
}

}  // namespace base::json
