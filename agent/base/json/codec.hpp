#pragma once
// Reading typed values out of the tree and writing them back: the `Codec`
// customization point and the codecs of the standard types.
//
// `Codec<T>` has
//   static Status read(Value value, T& out, ReadContext context);
//   static void write(const T& value, Writer& writer);
// `read` is given a value-initialised `out`; on failure `out` holds an
// unspecified value and the error says why. Specialise `Codec` for a type
// of your own (or give a record field its own codec, see record.hpp).
//
// Kinds and their texts (the "expected ..." of a wrong-type error):
//   bool          true or false                          "a boolean"
//   std::string   a string                               "a string"
//   base::Secret  a string, read and written as std::string is
//   integers      an integer in range, no fraction       "u8" ... "u64", "i8" ... "i64"
//                 (a negative one for an unsigned type or one out of range
//                 is an invalid value, a float an invalid type)
//   double        any number                             "f64"
//   optional<T>   null, or T
//   vector<T>     an array of T                          "a sequence"
//   maps          an object of string keys; a key given  "a map"
//                 twice keeps its later value
//   std::monostate  null (also {} from a buffered value)   "unit"
//
// Error positions follow what a streaming reader would report: after a
// scalar it has read, before an array or object it refuses whole, after the
// closing brace for a missing field, after the key for a duplicate one.

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/error/error.hpp"
#include "base/json/error.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "base/secret/secret.hpp"

namespace base::json {

// Where the value being read comes from.
enum class Source : std::uint8_t {
  // A body read as a whole: errors carry line and column.
  Text,
  // A value taken from a message that was parsed as a whole before (a
  // WebSocket payload, one tried shape of an untagged answer): errors carry
  // no position (the reader of the enclosing text adds its own); a unit value
  // may also be written {}; surplus array elements are an invalid length.
  Buffered,
};

struct ReadContext {
  Source source = Source::Text;

  bool positions() const { return source == Source::Text; }
  bool buffered() const { return source == Source::Buffered; }
};

using Status = Result<void, Error>;

inline std::unexpected<Error> refuse(Error error) { return std::unexpected(std::move(error)); }

// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"abc\"", "sequence", "map".
std::string describe_found(Value value);

// Error texts, each placed where a streaming reader notices the fault.
Error invalid_type(Value found, std::string_view expected, ReadContext context);
Error invalid_value(Value found, std::string_view expected, ReadContext context);
Error missing_field(std::string_view key, Value object, ReadContext context);
Error duplicate_field(Value key, ReadContext context);
// `expected` is the record's array description ("struct X with 2 elements").
Error invalid_length(std::size_t length, std::string_view expected, Value array, ReadContext context);
// For surplus elements after the last field of an array form.
Error surplus_elements(Value array, Value first_surplus, std::size_t fields, ReadContext context);
// "unknown variant `x`, expected `a` or `b`" (one of `a`, `b`, `c`).
Error unknown_variant(Value text, std::span<const std::string_view> expected, ReadContext context);
std::string unknown_variant_text(std::string_view variant, std::span<const std::string_view> expected);
// "data did not match any variant of untagged enum X", without position.
Error no_matching_variant(std::string_view type_name);
// A text of the caller's, placed after `at`.
Error custom(std::string text, Value at, ReadContext context);

// "struct X with N elements" ("with 1 element").
std::string array_description(std::string_view record_name, std::size_t fields);

template <class T>
struct Codec;

template <>
struct Codec<bool> {
  static Status read(Value value, bool& out, ReadContext context);
  static void write(bool value, Writer& writer) { writer.boolean(value); }
};

template <>
struct Codec<std::string> {
  static Status read(Value value, std::string& out, ReadContext context);
  static void write(const std::string& value, Writer& writer) { writer.string(value); }
};

template <>
struct Codec<Secret> {
  static Status read(Value value, Secret& out, ReadContext context);
  static void write(const Secret& value, Writer& writer) { writer.string(value.expose()); }
};

namespace detail {

template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

}  // namespace detail

template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>)
struct Codec<I> {
  static constexpr std::string_view kExpected = detail::integer_name<I>();

  static Status read(Value value, I& out, ReadContext context) {
    switch (value.kind()) {
      case Kind::Unsigned: {
        const std::uint64_t u = value.as_unsigned();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
          out = static_cast<I>(u);
          return {};
        }
        return refuse(invalid_value(value, kExpected, context));
      }
      case Kind::Signed: {
        if constexpr (std::is_signed_v<I>) {
          const std::int64_t i = value.as_signed();
          if (i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
            out = static_cast<I>(i);
            return {};
          }
        }
        return refuse(invalid_value(value, kExpected, context));
      }
      default:
        return refuse(invalid_type(value, kExpected, context));
    }
  }
  static void write(I value, Writer& writer) { writer.number(value); }
};

template <>
struct Codec<double> {
  static Status read(Value value, double& out, ReadContext context);
  static void write(double value, Writer& writer) { writer.number(value); }
};

template <>
struct Codec<std::monostate> {
  static Status read(Value value, std::monostate& out, ReadContext context);
  static void write(std::monostate, Writer& writer) { writer.null(); }
};

template <class T>
struct Codec<std::optional<T>> {
  static Status read(Value value, std::optional<T>& out, ReadContext context) {
    if (value.is_null()) {
      out.reset();
      return {};
    }
    return Codec<T>::read(value, out.emplace(), context);
  }
  static void write(const std::optional<T>& value, Writer& writer) {
    if (value) {
      Codec<T>::write(*value, writer);
    } else {
      writer.null();
    }
  }
};

// Codecs that apply another codec `C` to the contents of a container; for
// record fields whose elements need a rule of their own.
template <class C>
struct OptionalOf {
  template <class T>
  static Status read(Value value, std::optional<T>& out, ReadContext context) {
    if (value.is_null()) {
      out.reset();
      return {};
    }
    return C::read(value, out.emplace(), context);
  }
  template <class T>
  static void write(const std::optional<T>& value, Writer& writer) {
    if (value) {
      C::write(*value, writer);
    } else {
      writer.null();
    }
  }
};

template <class C>
struct VectorOf {
  template <class T, class A>
  static Status read(Value value, std::vector<T, A>& out, ReadContext context) {
    if (!value.is_array()) return refuse(invalid_type(value, "a sequence", context));
    out.clear();
    out.reserve(value.size());
    for (Value element : value.elements()) {
      if constexpr (std::is_same_v<T, bool>) {
        bool item = false;
        if (auto status = C::read(element, item, context); !status) return status;
        out.push_back(item);
      } else {
        if (auto status = C::read(element, out.emplace_back(), context); !status) return status;
      }
    }
    return {};
  }
  template <class T, class A>
  static void write(const std::vector<T, A>& value, Writer& writer) {
    writer.begin_array();
    for (const auto& element : value) C::write(element, writer);
    writer.end_array();
  }
};

template <class T, class A>
struct Codec<std::vector<T, A>> : VectorOf<Codec<T>> {};

template <class Map>
struct MapCodec {
  using Mapped = typename Map::mapped_type;

  static Status read(Value value, Map& out, ReadContext context) {
    if (!value.is_object()) return refuse(invalid_type(value, "a map", context));
    out.clear();
    for (Member member : value.members()) {
      Mapped item{};
      if (auto status = Codec<Mapped>::read(member.value(), item, context); !status) return status;
      out.insert_or_assign(std::string(member.key().as_string()), std::move(item));
    }
    return {};
  }
  static void write(const Map& value, Writer& writer) {
    writer.begin_object();
    for (const auto& [key, item] : value) {
      writer.key(key);
      Codec<Mapped>::write(item, writer);
    }
    writer.end_object();
  }
};

template <class T, class C, class A>
struct Codec<std::map<std::string, T, C, A>> : MapCodec<std::map<std::string, T, C, A>> {};

template <class T, class H, class E, class A>
struct Codec<std::unordered_map<std::string, T, H, E, A>>
    : MapCodec<std::unordered_map<std::string, T, H, E, A>> {};

}  // namespace base::json
