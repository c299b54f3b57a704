#pragma once
// The diagnostic form: the one-line text in which log lines show values.
//
//   record                   Name { field: value, other: value }   (no fields: Name)
//   tuple-style record       Name(value, value)                    (no fields: Name)
//   enumerator               its name:  EnforceTrue
//   text                     "in quotes, with \" \\ \n \r \t \0 and \u{1b} escapes"
//   bool / integer / float   true, 42, 1.0, 1e-7, NaN, inf
//   std::optional            None | Some(value)
//   std::expected            Ok(value) | Err(error); Ok(()) when the value is void
//   std::variant             the form of the alternative it holds
//   std::monostate           ()
//   std::pair, std::tuple    (a, b)
//   list (vector, array...)  [a, b]
//   set                      {a, b}
//   map                      {key: value, key: value}
//   sys_time / local_time    2025-03-01T12:00:00.250 (no quotes, no zone)
//   filesystem::path         like a text
//   base::Secret             redacted
//   base::Error and others with `diagnostic()`: that text
//   error types with `message()` (and `cause()`): base::Error::from(e).diagnostic()
//   types with `to_string()` (IP addresses and networks): that text, no quotes
//
// Nothing is indented and no line break is written (a text's line breaks are
// escaped). In texts, other control characters, combining marks and
// characters that are not printable are written as \u{hex}; bytes that are
// not UTF-8 as \xHH (Quoting::Diagnostic of escape.hpp).
//
// How a type gets its form, strongest first:
//
// 1. Its own form: a function found by argument-dependent lookup, usually a
//    hidden friend, which wins over every rule below:
//
//      struct Config {
//        ...
//        friend void diagnostic_form(base::codec::DiagnosticWriter& w, const Config& c) {
//          w.record("Config").field("mtu", c.mtu).redacted("private_key").finish();
//        }
//      };
//
//    `DiagnosticWriter` offers the pieces: `value`, `quoted`, `raw`, and the
//    `record` and `tuple` builders.
//
// 2. A struct described with BOOST_DESCRIBE_STRUCT prints as a record of its
//    public members (inherited ones first) in declaration order, under its
//    own unqualified name. Optional static members adjust that:
//
//      static constexpr std::string_view kDiagnosticName = "Login";  // printed name
//      static constexpr bool kDiagnosticTuple = true;    // Name(a, b): a variant with unnamed values
//
//    A field that holds a password, code, token or key is a base::Secret,
//    which prints as: redacted
//
//    An enumeration of the system whose variants carry data is a
//    std::variant of such structs: an empty struct prints its name alone
//    (a variant without content), a tuple-style struct `Name(value)`, a
//    plain one `Name { ... }`.
//
// 3. An enumeration described with BOOST_DESCRIBE_ENUM prints its
//    enumerator's name (a value outside the enumerators prints its number).

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>

#include "base/codec/escape.hpp"
#include "base/codec/type_name.hpp"
#include "base/error/error.hpp"
#include "base/secret/secret.hpp"

namespace base::codec {

class DiagnosticWriter;

// The diagnostic form of `value` appended to `out`, or returned.
template <class T>
void append_diagnostic(std::string& out, const T& value);
template <class T>
std::string diagnostic(const T& value);

// The unqualified name a record prints under: `kDiagnosticName` when the
// type has one, else its C++ name without namespaces or template arguments.
template <class T>
constexpr std::string_view diagnostic_type_name();

// The text form of a date and time without zone, as the diagnostic form
// writes it: "YYYY-MM-DDTHH:MM:SS", then ".mmm", ".uuuuuu" or ".nnnnnnnnn"
// when the second is not whole; years outside 0 to 9999 get a sign and at
// least four digits.
void append_date_time(std::string& out, std::chrono::sys_days day, std::chrono::nanoseconds time_of_day);

namespace detail {

void append_float(std::string& out, double value, bool single_precision);
template <class T>
void write_value(DiagnosticWriter& w, const T& value);

}  // namespace detail

// `Name { a: 1, b: 2 }`; a record without fields prints `Name`.
class DiagnosticRecord {
 public:
  template <class T>
  DiagnosticRecord& field(std::string_view name, const T& value);
  // `name: redacted`, for secrets.
  DiagnosticRecord& redacted(std::string_view name);
  // `name: ` and `text` exactly as given, neither quoted nor escaped.
  DiagnosticRecord& raw_field(std::string_view name, std::string_view text);
  void finish();

 private:
  friend class DiagnosticWriter;
  DiagnosticRecord(std::string& out, std::string_view name) : out_(out), name_(name) {}
  void begin_field(std::string_view name);

  std::string& out_;
  std::string_view name_;
  bool has_fields_ = false;
};

// `Name(a, b)`; with an empty name `(a, b)`; without items `Name` (or `()`).
class DiagnosticTuple {
 public:
  template <class T>
  DiagnosticTuple& item(const T& value);
  DiagnosticTuple& redacted();
  DiagnosticTuple& raw_item(std::string_view text);
  void finish();

 private:
  friend class DiagnosticWriter;
  DiagnosticTuple(std::string& out, std::string_view name) : out_(out), name_(name) {}
  void begin_item();

  std::string& out_;
  std::string_view name_;
  bool has_items_ = false;
};

class DiagnosticWriter {
 public:
  explicit DiagnosticWriter(std::string& out) : out_(out) {}

  // The diagnostic form of `value`.
  template <class T>
  DiagnosticWriter& value(const T& v) {
    detail::write_value(*this, v);
    return *this;
  }
  // `text` in double quotes, escaped.
  DiagnosticWriter& quoted(std::string_view text) {
    append_quoted(out_, text, Quoting::Diagnostic);
    return *this;
  }
  // `text` exactly as given.
  DiagnosticWriter& raw(std::string_view text) {
    out_.append(text);
    return *this;
  }
  // The builders write into the same text; call `finish()` when done.
  [[nodiscard]] DiagnosticRecord record(std::string_view name) { return DiagnosticRecord(out_, name); }
  [[nodiscard]] DiagnosticTuple tuple(std::string_view name = {}) { return DiagnosticTuple(out_, name); }

  std::string& out() { return out_; }

 private:
  std::string& out_;
};

// ---------------------------------------------------------------------------
// Implementation.

template <class T>
DiagnosticRecord& DiagnosticRecord::field(std::string_view name, const T& value) {
  begin_field(name);
  DiagnosticWriter w(out_);
  detail::write_value(w, value);
  return *this;
}

inline DiagnosticRecord& DiagnosticRecord::redacted(std::string_view name) {
  begin_field(name);
  out_.append("redacted");
  return *this;
}

inline DiagnosticRecord& DiagnosticRecord::raw_field(std::string_view name, std::string_view text) {
  begin_field(name);
  out_.append(text);
  return *this;
}

inline void DiagnosticRecord::begin_field(std::string_view name) {
  if (!has_fields_) {
    out_.append(name_);
    out_.append(" { ");
    has_fields_ = true;
  } else {
    out_.append(", ");
  }
  out_.append(name);
  out_.append(": ");
}

inline void DiagnosticRecord::finish() {
  if (has_fields_) {
    out_.append(" }");
  } else {
    out_.append(name_);
  }
}

template <class T>
DiagnosticTuple& DiagnosticTuple::item(const T& value) {
  begin_item();
  DiagnosticWriter w(out_);
  detail::write_value(w, value);
  return *this;
}

inline DiagnosticTuple& DiagnosticTuple::redacted() {
  begin_item();
  out_.append("redacted");
  return *this;
}

inline DiagnosticTuple& DiagnosticTuple::raw_item(std::string_view text) {
  begin_item();
  out_.append(text);
  return *this;
}

inline void DiagnosticTuple::begin_item() {
  if (!has_items_) {
    out_.append(name_);
    out_.push_back('(');
    has_items_ = true;
  } else {
    out_.append(", ");
  }
}

inline void DiagnosticTuple::finish() {
  if (has_items_) {
    out_.push_back(')');
  } else {
    out_.append(name_.empty() ? std::string_view("()") : name_);
  }
}

namespace detail {

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class T>
inline constexpr bool kIsExpected = false;
template <class T, class E>
inline constexpr bool kIsExpected<std::expected<T, E>> = true;

template <class T>
inline constexpr bool kIsVariant = false;
template <class... Ts>
inline constexpr bool kIsVariant<std::variant<Ts...>> = true;

template <class T>
inline constexpr bool kIsTupleLike = false;
template <class A, class B>
inline constexpr bool kIsTupleLike<std::pair<A, B>> = true;
template <class... Ts>
inline constexpr bool kIsTupleLike<std::tuple<Ts...>> = true;

template <class T>
inline constexpr bool kIsTimePoint = false;
template <class D>
inline constexpr bool kIsTimePoint<std::chrono::time_point<std::chrono::system_clock, D>> = true;
template <class D>
inline constexpr bool kIsTimePoint<std::chrono::time_point<std::chrono::local_t, D>> = true;

template <class T>
concept HasOwnForm = requires(DiagnosticWriter& w, const T& v) { diagnostic_form(w, v); };

template <class T>
concept TextLike = std::convertible_to<const T&, std::string_view>;

template <class T>
concept MapLike = std::ranges::input_range<const T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};

template <class T>
concept SetLike = std::ranges::input_range<const T> && requires { typename T::key_type; } && !MapLike<T>;

template <class T>
concept DescribedStruct = boost::describe::has_describe_members<T>::value;

template <class T>
concept DescribedEnum = boost::describe::has_describe_enumerators<T>::value;

template <class T>
concept HasDiagnosticText = requires(const T& v) {
  { v.diagnostic() } -> std::convertible_to<std::string>;
};

template <class T>
concept HasToString = requires(const T& v) {
  { v.to_string() } -> std::convertible_to<std::string>;
};

template <class T>
constexpr bool tuple_style() {
  if constexpr (requires { T::kDiagnosticTuple; }) {
    return T::kDiagnosticTuple;
  } else {
    return false;
  }
}

template <class T>
void write_described_struct(DiagnosticWriter& w, const T& value) {
  using Members = boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>;
  constexpr std::string_view name = diagnostic_type_name<T>();
  if constexpr (tuple_style<T>()) {
    auto t = w.tuple(name);
    boost::mp11::mp_for_each<Members>([&](auto D) { t.item(value.*D.pointer); });
    t.finish();
  } else {
    auto r = w.record(name);
    boost::mp11::mp_for_each<Members>([&](auto D) { r.field(D.name, value.*D.pointer); });
    r.finish();
  }
}

template <class T>
void write_enum(DiagnosticWriter& w, T value) {
  bool found = false;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<T>>([&](auto D) {
    if (!found && D.value == value) {
      w.raw(D.name);
      found = true;
    }
  });
  if (!found) w.value(static_cast<std::underlying_type_t<T>>(value));
}

template <class T>
void write_time_point(DiagnosticWriter& w, const T& value) {
  using namespace std::chrono;
  const auto since_epoch = value.time_since_epoch();
  const auto day = floor<days>(since_epoch);
  append_date_time(w.out(), sys_days(day), floor<nanoseconds>(since_epoch - day));
}

template <class T>
void write_value(DiagnosticWriter& w, const T& value) {
  std::string& out = w.out();
  if constexpr (HasOwnForm<T>) {
    diagnostic_form(w, value);
  } else if constexpr (std::is_same_v<T, Secret>) {
    out.append(Secret::kRedacted);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(value ? "true" : "false");
  } else if constexpr (std::is_same_v<T, char> || std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> ||
                       std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>) {
    static_assert(!sizeof(T), "single characters have no diagnostic form; use a text or an integer type");
  } else if constexpr (std::is_integral_v<T>) {
    out.append(std::to_string(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    append_float(out, static_cast<double>(value), std::is_same_v<T, float>);
  } else if constexpr (std::is_enum_v<T>) {
    static_assert(DescribedEnum<T>, "describe the enumeration with BOOST_DESCRIBE_ENUM");
    write_enum(w, value);
  } else if constexpr (TextLike<T>) {
    append_quoted(out, std::string_view(value), Quoting::Diagnostic);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    append_quoted(out, value.native(), Quoting::Diagnostic);
  } else if constexpr (std::is_same_v<T, std::monostate>) {
    out.append("()");
  } else if constexpr (kIsOptional<T>) {
    if (value) {
      w.tuple("Some").item(*value).finish();
    } else {
      out.append("None");
    }
  } else if constexpr (kIsExpected<T>) {
    if (value) {
      if constexpr (std::is_void_v<typename T::value_type>) {
        out.append("Ok(())");
      } else {
        w.tuple("Ok").item(*value).finish();
      }
    } else {
      w.tuple("Err").item(value.error()).finish();
    }
  } else if constexpr (kIsVariant<T>) {
    std::visit([&](const auto& alternative) { write_value(w, alternative); }, value);
  } else if constexpr (kIsTupleLike<T>) {
    auto t = w.tuple();
    std::apply([&](const auto&... items) { (t.item(items), ...); }, value);
    t.finish();
  } else if constexpr (kIsTimePoint<T>) {
    write_time_point(w, value);
  } else if constexpr (MapLike<T>) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, mapped] : value) {
      if (!first) out.append(", ");
      first = false;
      write_value(w, key);
      out.append(": ");
      write_value(w, mapped);
    }
    out.push_back('}');
  } else if constexpr (SetLike<T> || std::ranges::input_range<const T>) {
    out.push_back(SetLike<T> ? '{' : '[');
    bool first = true;
    for (const auto& item : value) {
      if (!first) out.append(", ");
      first = false;
      write_value(w, item);
    }
    out.push_back(SetLike<T> ? '}' : ']');
  } else if constexpr (DescribedStruct<T>) {
    write_described_struct(w, value);
  } else if constexpr (HasDiagnosticText<T>) {
    out.append(value.diagnostic());
  } else if constexpr (ErrorLike<T>) {
    out.append(Error::from(value).diagnostic());
  } else if constexpr (HasToString<T>) {
    out.append(value.to_string());
  } else {
    static_assert(!sizeof(T),
                  "no diagnostic form for this type: describe it (BOOST_DESCRIBE_STRUCT/ENUM) or give it "
                  "diagnostic_form(DiagnosticWriter&, const T&)");
  }
}

}  // namespace detail

template <class T>
constexpr std::string_view diagnostic_type_name() {
  if constexpr (requires { T::kDiagnosticName; }) {
    return T::kDiagnosticName;
  } else {
    return type_name<T>();
  }
}

template <class T>
void append_diagnostic(std::string& out, const T& value) {
  DiagnosticWriter w(out);
  detail::write_value(w, value);
}

template <class T>
std::string diagnostic(const T& value) {
  std::string out;
  append_diagnostic(out, value);
  return out;
}

}  // namespace base::codec
