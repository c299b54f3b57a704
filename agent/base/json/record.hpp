#pragma once
// JSON for described records and enums: `Codec<T>` for every struct described
// with BOOST_DESCRIBE_STRUCT and every enum described with BOOST_DESCRIBE_ENUM.
//
// A record is a JSON object whose keys are the field names, written compact
// in declaration order (an absent optional as null). Reading takes the object
// form or the array form (the values in declaration order):
//   - object: keys are compared exactly; an unknown key is skipped with its
//     value; a known key given twice is "duplicate field `k`"; after the
//     object, in declaration order, a missing optional field is none, a field
//     with a default keeps its initial value, any other is "missing field `k`";
//   - array: one element per field in declaration order; where the array ends
//     before a field without default, "invalid length I, expected struct X
//     with N elements" (I the field's position); surplus elements are refused
//     ("trailing characters" in a text, an invalid length in a buffered value);
//   - anything else: "invalid type: ..., expected struct X".
//
// A record that needs a rule of its own says so next to its declaration with
// a traits type, found by argument-dependent lookup:
//
//   struct PeerJson : base::json::RecordTraits {
//     static constexpr std::array fields{
//         base::json::Field{.name = "is_teleported", .flags = base::json::kDefault},
//         base::json::Field{.name = "exempt", .key = "device_exemptions"}};
//     using codecs = std::tuple<base::json::With<&Peer::mtu, base::json::StrOrU32>>;
//   };
//   PeerJson json_record(std::type_identity<Peer>);  // a declaration is enough
//
// RecordTraits members (all optional):
//   name         the type name in error texts (default: the C++ type's own name)
//   object_only  refuse the array form (implied by a flattened field)
//   all_default  every field takes its initial value when missing
//   fields       per field, by its C++ name:
//                  key          the JSON key, when it differs from the name
//                  kDefault     missing key → the member's initial value
//                  kSkipIfNone  an absent optional is left out when writing
//                  kRequired    an optional whose key must be present all the
//                               same (its codec decides what reads as none)
//                  kFlatten     the member's own keys stand in this object.
//                               Its codec provides
//                                 static Status read_members(std::span<const Member> members,
//                                     M& out, ReadContext context, Value object);
//                                 static void write_members(const M& value, Writer& writer);
//                               (every record codec does; a tagged payload can
//                               write its own). It is given the members that
//                               no own field claims, in text order, to be read
//                               as a buffered value, after the own fields
//                               before it in declaration order are settled.
//   codecs       std::tuple of With<&T::member, SomeCodec>: the codec of one
//                field instead of Codec<member type> (lenient numbers, a
//                field with two shapes, ...).
//
// An enum is a unit enum: a JSON string of its text, or an object whose only
// member has that text as key and null as value (a buffered value also takes
// {} there). Texts are the enumerator names unless the enum declares others:
//
//   struct NextHopModeJson {
//     static constexpr std::array<std::string_view, 3> texts{"marrowgate_default", ...};
//   };
//   NextHopModeJson json_enum(std::type_identity<NextHopMode>);
//
// An unknown text is "unknown variant `x`, expected ..." listing the texts in
// declaration order; any other kind of value "invalid type: ..., expected
// string or map".

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/describe/enum.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/mp11/integral.hpp>
#include <boost/mp11/list.hpp>

#include "base/codec/type_name.hpp"
#include "base/json/codec.hpp"

namespace base::json {

enum FieldFlags : unsigned {
  kDefault = 1u << 0,
  kSkipIfNone = 1u << 1,
  kFlatten = 1u << 2,
  kRequired = 1u << 3,
};

struct Field {
  std::string_view name;   // the member's name in the declaration
  std::string_view key{};  // the JSON key, when it differs from the name
  unsigned flags = 0;
};

template <auto Member, class C>
struct With {
  static constexpr auto member = Member;
  using codec = C;
};

struct RecordTraits {
  static constexpr std::string_view name{};
  static constexpr bool object_only = false;
  static constexpr bool all_default = false;
  static constexpr std::array<Field, 0> fields{};
  using codecs = std::tuple<>;
};

namespace detail {

void json_record() = delete;
void json_enum() = delete;

template <class T>
concept HasRecordTraits = requires { json_record(std::type_identity<T>{}); };

template <class T>
struct RecordTraitsOf {
  using type = RecordTraits;
};
template <HasRecordTraits T>
struct RecordTraitsOf<T> {
  using type = decltype(json_record(std::type_identity<T>{}));
};

template <class T>
concept DescribedRecord = boost::describe::has_describe_members<T>::value && std::is_class_v<T>;
template <class E>
concept DescribedEnum = boost::describe::has_describe_enumerators<E>::value && std::is_enum_v<E>;

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <auto P, auto Q>
constexpr bool same_member() {
  if constexpr (std::is_same_v<decltype(P), decltype(Q)>) {
    return P == Q;
  } else {
    return false;
  }
}

template <auto P, class Default, class... Ws>
struct FindCodec {
  using type = Default;
};
template <auto P, class Default, class W, class... Ws>
struct FindCodec<P, Default, W, Ws...> {
  using type = std::conditional_t<same_member<P, W::member>(), typename W::codec,
                                  typename FindCodec<P, Default, Ws...>::type>;
};
template <auto P, class Default, class Tuple>
struct FindCodecIn;
template <auto P, class Default, class... Ws>
struct FindCodecIn<P, Default, std::tuple<Ws...>> {
  using type = typename FindCodec<P, Default, Ws...>::type;
};

template <class T>
struct RecordInfo {
  using Traits = typename RecordTraitsOf<T>::type;
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  static constexpr std::size_t kSize = boost::mp11::mp_size<Members>::value;
  static_assert(kSize <= 64, "a record of more than 64 fields");

  static constexpr std::string_view kName = Traits::name.empty() ? codec::type_name<T>() : Traits::name;

  static constexpr const Field* option(std::string_view name) {
    for (const Field& field : Traits::fields) {
      if (field.name == name) return &field;
    }
    return nullptr;
  }

  template <std::size_t... I>
  static constexpr std::array<std::string_view, kSize> make_keys(std::index_sequence<I...>) {
    return {[] {
      constexpr std::string_view name = boost::mp11::mp_at_c<Members, I>::name;
      const Field* field = option(name);
      return field != nullptr && !field->key.empty() ? field->key : name;
    }()...};
  }
  template <std::size_t... I>
  static constexpr std::array<unsigned, kSize> make_flags(std::index_sequence<I...>) {
    return {[] {
      const Field* field = option(boost::mp11::mp_at_c<Members, I>::name);
      return (Traits::all_default ? unsigned{kDefault} : 0u) | (field != nullptr ? field->flags : 0u);
    }()...};
  }
  template <std::size_t... I>
  static constexpr bool names_known(std::index_sequence<I...>) {
    for (const Field& field : Traits::fields) {
      if (((field.name != std::string_view(boost::mp11::mp_at_c<Members, I>::name)) && ...)) return false;
    }
    return true;
  }

  static constexpr std::array<std::string_view, kSize> kKeys = make_keys(std::make_index_sequence<kSize>());
  static constexpr std::array<unsigned, kSize> kFlags = make_flags(std::make_index_sequence<kSize>());
  static_assert(names_known(std::make_index_sequence<kSize>()), "a traits field names no member of the record");

  static constexpr bool kHasFlatten = [] {
    for (unsigned flags : kFlags) {
      if (flags & kFlatten) return true;
    }
    return false;
  }();
  static constexpr bool kObjectOnly = Traits::object_only || kHasFlatten;

  template <std::size_t I>
  using Descriptor = boost::mp11::mp_at_c<Members, I>;
  template <std::size_t I>
  using MemberType = std::remove_cvref_t<decltype(std::declval<T&>().*Descriptor<I>::pointer)>;
  template <std::size_t I>
  using CodecOf = typename FindCodecIn<Descriptor<I>::pointer, Codec<MemberType<I>>, typename Traits::codecs>::type;

  // Index of the own (not flattened) field with this key, or -1.
  static int find(std::string_view key) {
    for (std::size_t i = 0; i < kSize; ++i) {
      if (kKeys[i].size() == key.size() && !(kFlags[i] & kFlatten) && kKeys[i] == key) return static_cast<int>(i);
    }
    return -1;
  }
};

template <class F>
Status for_each_field(std::integral_constant<std::size_t, 0>, F&&) {
  return {};
}
template <std::size_t N, class F>
Status for_each_field(std::integral_constant<std::size_t, N>, F&& f) {
  Status status;
  boost::mp11::mp_for_each<boost::mp11::mp_iota_c<N>>([&](auto I) {
    if (status) status = f(I);
  });
  return status;
}

}  // namespace detail

template <detail::DescribedRecord T>
struct Codec<T> {
  using Info = detail::RecordInfo<T>;
  static constexpr std::size_t kSize = Info::kSize;

  static std::string expected() { return "struct " + std::string(Info::kName); }

  static Status read(Value value, T& out, ReadContext context) {
    Status status;
    if (value.is_object()) {
      status = read_members(value.members(), out, context, value);
    } else if (value.is_array() && !Info::kObjectOnly) {
      status = read_array(value, out, context);
    } else {
      return refuse(invalid_type(value, expected(), context));
    }
    // Faults found without a position (buffered parts, untagged shapes) are
    // reported where the record ends.
    if (!status && context.positions()) status.error().place(value.end_position());
    return status;
  }

  static void write(const T& value, Writer& writer) {
    writer.begin_object();
    write_members(value, writer);
    writer.end_object();
  }

  // The record's members inside an object that the caller writes.
  static void write_members(const T& value, Writer& writer) {
    boost::mp11::mp_for_each<boost::mp11::mp_iota_c<kSize>>([&](auto I) {
      constexpr unsigned flags = Info::kFlags[I];
      using C = typename Info::template CodecOf<I>;
      const auto& member = value.*Info::template Descriptor<I>::pointer;
      if constexpr ((flags & kFlatten) != 0) {
        C::write_members(member, writer);
      } else {
        if constexpr ((flags & kSkipIfNone) != 0) {
          if (!member) return;
        }
        writer.key(Info::kKeys[I]);
        C::write(member, writer);
      }
    });
  }

  // Reads the record from object members; `object` is the enclosing object
  // (for positions). Used for the object form and for flattened records.
  template <class Members>
  static Status read_members(const Members& members, T& out, ReadContext context, Value object) {
    std::uint64_t seen = 0;
    std::vector<Member> rest;  // members left for flattened fields
    for (Member member : members) {
      const Value key = member.key();
      const int index = Info::find(key.as_string());
      if (index < 0) {
        if constexpr (Info::kHasFlatten) rest.push_back(member);
        continue;
      }
      if constexpr (kSize > 0) {
        const std::uint64_t bit = std::uint64_t{1} << index;
        if (seen & bit) return refuse(duplicate_field(key, context));
        seen |= bit;
        Status status = boost::mp11::mp_with_index<kSize>(static_cast<std::size_t>(index), [&](auto I) -> Status {
          if constexpr ((Info::kFlags[I] & kFlatten) != 0) {
            return {};
          } else {
            return Info::template CodecOf<I>::read(member.value(), out.*Info::template Descriptor<I>::pointer, context);
          }
        });
        if (!status) return status;
      }
    }
    return detail::for_each_field(std::integral_constant<std::size_t, kSize>(), [&](auto I) -> Status {
      constexpr unsigned flags = Info::kFlags[I];
      auto& member = out.*Info::template Descriptor<I>::pointer;
      if constexpr ((flags & kFlatten) != 0) {
        return Info::template CodecOf<I>::read_members(std::span<const Member>(rest), member,
                                                       ReadContext{Source::Buffered}, object);
      } else {
        if (seen & (std::uint64_t{1} << I)) return {};
        if constexpr ((flags & kDefault) != 0) {
          return {};
        } else if constexpr (detail::kIsOptional<typename Info::template MemberType<I>> && (flags & kRequired) == 0) {
          member.reset();
          return {};
        } else {
          return refuse(missing_field(Info::kKeys[I], object, context));
        }
      }
    });
  }

 private:
  static Status read_array(Value array, T& out, ReadContext context) {
    auto elements = array.elements();
    auto it = elements.begin();
    Status status = detail::for_each_field(std::integral_constant<std::size_t, kSize>(), [&](auto I) -> Status {
      if (it != elements.end()) {
        const Value element = *it;
        ++it;
        return Info::template CodecOf<I>::read(element, out.*Info::template Descriptor<I>::pointer, context);
      }
      if constexpr ((Info::kFlags[I] & kDefault) != 0) {
        return {};
      } else {
        return refuse(invalid_length(I, array_description(Info::kName, kSize), array, context));
      }
    });
    if (status && it != elements.end()) return refuse(surplus_elements(array, *it, kSize, context));
    return status;
  }
};

namespace detail {

template <class E>
concept HasEnumTraits = requires { json_enum(std::type_identity<E>{}); };

template <class E>
struct EnumInfo {
  using Enumerators = boost::describe::describe_enumerators<E>;
  static constexpr std::size_t kSize = boost::mp11::mp_size<Enumerators>::value;

  template <std::size_t... I>
  static constexpr std::array<E, kSize> make_values(std::index_sequence<I...>) {
    return {boost::mp11::mp_at_c<Enumerators, I>::value...};
  }
  template <std::size_t... I>
  static constexpr std::array<std::string_view, kSize> make_names(std::index_sequence<I...>) {
    return {std::string_view(boost::mp11::mp_at_c<Enumerators, I>::name)...};
  }
  static constexpr std::array<std::string_view, kSize> texts() {
    if constexpr (HasEnumTraits<E>) {
      constexpr auto declared = decltype(json_enum(std::type_identity<E>{}))::texts;
      static_assert(declared.size() == kSize, "one JSON text per enumerator");
      std::array<std::string_view, kSize> out{};
      for (std::size_t i = 0; i < kSize; ++i) out[i] = declared[i];
      return out;
    } else {
      return make_names(std::make_index_sequence<kSize>());
    }
  }

  static constexpr std::array<E, kSize> kValues = make_values(std::make_index_sequence<kSize>());
  static constexpr std::array<std::string_view, kSize> kTexts = texts();
};

}  // namespace detail

// The JSON text of an enumerator.
template <detail::DescribedEnum E>
constexpr std::string_view enum_text(E value) {
  using Info = detail::EnumInfo<E>;
  for (std::size_t i = 0; i < Info::kSize; ++i) {
    if (Info::kValues[i] == value) return Info::kTexts[i];
  }
  return {};
}

// The enumerator whose JSON text is `text` exactly.
template <detail::DescribedEnum E>
constexpr std::optional<E> enum_from_text(std::string_view text) {
  using Info = detail::EnumInfo<E>;
  for (std::size_t i = 0; i < Info::kSize; ++i) {
    if (Info::kTexts[i] == text) return Info::kValues[i];
  }
  return std::nullopt;
}

// All JSON texts, in declaration order.
template <detail::DescribedEnum E>
constexpr std::span<const std::string_view> enum_texts() {
  return detail::EnumInfo<E>::kTexts;
}

template <detail::DescribedEnum E>
struct Codec<E> {
  static Status read(Value value, E& out, ReadContext context) {
    if (value.is_string()) return match(value, out, context);
    if (value.is_object()) {
      if (value.size() != 1) return refuse(invalid_value(value, "map with a single key", context));
      const Member member = *value.members().begin();
      if (auto status = match(member.key(), out, context); !status) return status;
      const Value content = member.value();
      if (content.is_null() || (context.buffered() && content.is_object() && content.size() == 0)) return {};
      return refuse(invalid_type(content, "unit", context));
    }
    return refuse(invalid_type(value, "string or map", context));
  }

  static void write(E value, Writer& writer) { writer.string(enum_text(value)); }

 private:
  static Status match(Value text, E& out, ReadContext context) {
    if (auto value = enum_from_text<E>(text.as_string())) {
      out = *value;
      return {};
    }
    return refuse(unknown_variant(text, enum_texts<E>(), context));
  }
};

}  // namespace base::json
