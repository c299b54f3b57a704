#pragma once
// The pipe's binary encoding, derived from the declarations of the records.
//
// Every value is written in declaration order with nothing between values:
//   bool                       1 byte, 0 or 1
//   std::uint32_t / uint64_t   4 / 8 bytes, little-endian
//   std::string, base::Secret  u64 byte count, then UTF-8 bytes
//   std::optional<T>           tag byte 0 (absent) or 1 followed by the value
//   std::vector<T>             u64 element count, then the elements
//   std::pair<A, B>            A then B
//   described record           its members in declaration order
//   described enum             u32 index (the enumerators must be 0, 1, 2, ...)
//   std::variant<Ts...>        u32 index, then the alternative (a described record)
//   std::expected<T, E>        u32 0 and the value (nothing for void), or u32 1 and the error
//   Box<T>                     T, as if not boxed
//   LocalDateTime              its text form, as a string
//
// Encoding cannot fail: the size pass gives the exact length, then one buffer
// of that length is filled. Decoding walks the bytes once, checks every length
// against what remains before taking it, and never reserves more than
// `kMaxListReserveBytes` for a list before its elements are actually there.

#include "ipc/box.hpp"
#include "ipc/decode_error.hpp"
#include "ipc/local_date_time.hpp"

#include "base/error/error.hpp"
#include "base/secret/secret.hpp"

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ipc {

// The most room a list may reserve for elements it has not yet decoded.
inline constexpr std::size_t kMaxListReserveBytes = 1 << 20;

namespace wire_detail {

template <class T> inline constexpr bool kIsOptional = false;
template <class T> inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T> inline constexpr bool kIsVector = false;
template <class T, class A> inline constexpr bool kIsVector<std::vector<T, A>> = true;
template <class T> inline constexpr bool kIsPair = false;
template <class A, class B> inline constexpr bool kIsPair<std::pair<A, B>> = true;
template <class T> inline constexpr bool kIsVariant = false;
template <class... Ts> inline constexpr bool kIsVariant<std::variant<Ts...>> = true;
template <class T> inline constexpr bool kIsExpected = false;
template <class T, class E> inline constexpr bool kIsExpected<std::expected<T, E>> = true;
template <class T> inline constexpr bool kIsBox = false;
template <class T> inline constexpr bool kIsBox<Box<T>> = true;

template <class T>
concept DescribedEnum = std::is_enum_v<T> && boost::describe::has_describe_enumerators<T>::value;
template <class T>
concept DescribedRecord = std::is_class_v<T> && boost::describe::has_describe_members<T>::value;

template <class T>
using Members = boost::describe::describe_members<T, boost::describe::mod_public>;

template <DescribedEnum E>
consteval bool enumerators_are_positions() {
  std::size_t position = 0;
  bool ok = true;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
    ok = ok && static_cast<std::size_t>(d.value) == position;
    ++position;
  });
  return ok;
}

template <class T>
constexpr bool kUnsupported = false;

// The fewest bytes a value of T can take; a list of values that take no bytes
// would let a count alone drive the decoder, so lists refuse such elements.
// Each size is given once, with every type that takes it: a bool or an
// absent optional's presence byte; a 4-byte integer or index; an 8-byte
// integer or count.
template <class T>
consteval std::size_t min_size() {
  if constexpr (std::same_as<T, bool> || kIsOptional<T>) {
    return 1;
  } else if constexpr (std::same_as<T, std::uint32_t> || DescribedEnum<T> || kIsVariant<T> || kIsExpected<T>) {
    return 4;
  } else if constexpr (std::same_as<T, std::uint64_t> || std::same_as<T, std::string> ||
                       std::same_as<T, base::Secret> || kIsVector<T> || std::same_as<T, LocalDateTime>) {
    return 8;
  } else if constexpr (kIsPair<T>) {
    return min_size<typename T::first_type>() + min_size<typename T::second_type>();
  } else if constexpr (kIsBox<T>) {
    return min_size<std::remove_cvref_t<decltype(*std::declval<T>())>>();
  } else if constexpr (DescribedRecord<T>) {
    std::size_t sum = 0;
    boost::mp11::mp_for_each<Members<T>>([&](auto d) {
      sum += min_size<std::remove_cvref_t<decltype(std::declval<T>().*d.pointer)>>();
    });
    return sum;
  } else {
    static_assert(kUnsupported<T>, "type has no pipe encoding");
    return 0;
  }
}

// ---- size pass ----

template <class T>
std::size_t size_of(const T& value) {
  if constexpr (std::same_as<T, bool>) {
    return 1;
  } else if constexpr (std::same_as<T, std::uint32_t> || DescribedEnum<T>) {
    return 4;
  } else if constexpr (std::same_as<T, std::uint64_t>) {
    return 8;
  } else if constexpr (std::same_as<T, std::string>) {
    return 8 + value.size();
  } else if constexpr (std::same_as<T, base::Secret>) {
    return 8 + value.expose().size();
  } else if constexpr (std::same_as<T, LocalDateTime>) {
    return 8 + value.text_size();
  } else if constexpr (kIsOptional<T>) {
    return value ? 1 + size_of(*value) : 1;
  } else if constexpr (kIsVector<T>) {
    std::size_t sum = 8;
    for (const auto& element : value) sum += size_of(element);
    return sum;
  } else if constexpr (kIsPair<T>) {
    return size_of(value.first) + size_of(value.second);
  } else if constexpr (kIsVariant<T>) {
    return 4 + std::visit([](const auto& alternative) { return size_of(alternative); }, value);
  } else if constexpr (kIsExpected<T>) {
    if (!value) return 4 + size_of(value.error());
    if constexpr (std::is_void_v<typename T::value_type>) {
      return 4;
    } else {
      return 4 + size_of(*value);
    }
  } else if constexpr (kIsBox<T>) {
    return size_of(*value);
  } else if constexpr (DescribedRecord<T>) {
    std::size_t sum = 0;
    boost::mp11::mp_for_each<Members<T>>([&](auto d) { sum += size_of(value.*d.pointer); });
    return sum;
  } else {
    static_assert(kUnsupported<T>, "type has no pipe encoding");
    return 0;
  }
}

// ---- write pass ----

class Writer {
 public:
  explicit Writer(std::uint8_t* out) : out_(out) {}

  void byte(std::uint8_t b) { *out_++ = b; }
  template <std::unsigned_integral U>
  void integer(U value) {
    if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
    std::memcpy(out_, &value, sizeof value);
    out_ += sizeof value;
  }
  void bytes(const void* data, std::size_t n) {
    if (n != 0) std::memcpy(out_, data, n);
    out_ += n;
  }
  std::uint8_t* position() const { return out_; }

 private:
  std::uint8_t* out_;
};

template <class T>
void write_value(Writer& w, const T& value) {
  if constexpr (std::same_as<T, bool>) {
    w.byte(value ? 1 : 0);
  } else if constexpr (std::same_as<T, std::uint32_t> || std::same_as<T, std::uint64_t>) {
    w.integer(value);
  } else if constexpr (std::same_as<T, std::string>) {
    w.integer(static_cast<std::uint64_t>(value.size()));
    w.bytes(value.data(), value.size());
  } else if constexpr (std::same_as<T, base::Secret>) {
    write_value(w, value.expose());
  } else if constexpr (std::same_as<T, LocalDateTime>) {
    std::array<char, LocalDateTime::kMaxTextSize> text;
    const std::size_t length = value.write_text(text.data());
    w.integer(static_cast<std::uint64_t>(length));
    w.bytes(text.data(), length);
  } else if constexpr (kIsOptional<T>) {
    w.byte(value ? 1 : 0);
    if (value) write_value(w, *value);
  } else if constexpr (kIsVector<T>) {
    w.integer(static_cast<std::uint64_t>(value.size()));
    for (const auto& element : value) write_value(w, element);
  } else if constexpr (kIsPair<T>) {
    write_value(w, value.first);
    write_value(w, value.second);
  } else if constexpr (DescribedEnum<T>) {
    static_assert(enumerators_are_positions<T>(), "enumerators must be numbered from 0 in declaration order");
    w.integer(static_cast<std::uint32_t>(value));
  } else if constexpr (kIsVariant<T>) {
    w.integer(static_cast<std::uint32_t>(value.index()));
    std::visit([&w](const auto& alternative) { write_value(w, alternative); }, value);
  } else if constexpr (kIsExpected<T>) {
    w.integer(std::uint32_t{value ? 0u : 1u});
    if (!value) {
      write_value(w, value.error());
    } else if constexpr (!std::is_void_v<typename T::value_type>) {
      write_value(w, *value);
    }
  } else if constexpr (kIsBox<T>) {
    write_value(w, *value);
  } else if constexpr (DescribedRecord<T>) {
    boost::mp11::mp_for_each<Members<T>>([&](auto d) { write_value(w, value.*d.pointer); });
  } else {
    static_assert(kUnsupported<T>, "type has no pipe encoding");
  }
}

// ---- read pass ----

// Checks UTF-8 the strict way (no overlong forms, no surrogates, nothing past
// U+10FFFF); on failure gives the valid prefix and the bad sequence's length.
std::optional<DecodeError> check_utf8(const std::uint8_t* data, std::size_t size);

// Most texts on the pipe are ASCII; checking that inline spares the full
// UTF-8 walk (and a call) per text.
inline bool is_ascii(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  std::uint64_t high = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    high |= word;
  }
  for (; i < bytes.size(); ++i) high |= bytes[i];
  return (high & 0x8080808080808080ull) == 0;
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : pos_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }

  bool fail(DecodeError error) {
    error_ = std::move(error);
    return false;
  }
  DecodeError take_error() { return std::move(*error_); }

  bool byte(std::uint8_t& out) {
    if (pos_ == end_) return fail(DecodeError::unexpected_end());
    out = *pos_++;
    return true;
  }
  template <std::unsigned_integral U>
  bool integer(U& out) {
    if (remaining() < sizeof(U)) return fail(DecodeError::unexpected_end());
    std::memcpy(&out, pos_, sizeof(U));
    if constexpr (std::endian::native == std::endian::big) out = std::byteswap(out);
    pos_ += sizeof(U);
    return true;
  }
  // A text's bytes, left in place: its length is checked against what
  // remains before anything is taken, and its UTF-8 before it is returned.
  bool text(std::span<const std::uint8_t>& out) {
    std::uint64_t length = 0;
    if (!integer(length)) return false;
    if (length > remaining()) return fail(DecodeError::text_past_end());
    out = {pos_, static_cast<std::size_t>(length)};
    if (!is_ascii(out)) {
      if (auto bad = check_utf8(out.data(), out.size())) return fail(std::move(*bad));
    }
    pos_ += length;
    return true;
  }

 private:
  const std::uint8_t* pos_;
  const std::uint8_t* end_;
  std::optional<DecodeError> error_;
};

template <class T>
bool read_value(Reader& r, T& out);

template <class Variant, std::size_t I>
bool read_alternative(Reader& r, Variant& out) {
  std::variant_alternative_t<I, Variant> alternative{};
  if (!read_value(r, alternative)) return false;
  out.template emplace<I>(std::move(alternative));
  return true;
}

template <class Variant, std::size_t... I>
bool read_variant(Reader& r, Variant& out, std::uint32_t index, std::index_sequence<I...>) {
  using Reader_ = bool (*)(Reader&, Variant&);
  static constexpr std::array<Reader_, sizeof...(I)> kReaders = {&read_alternative<Variant, I>...};
  return kReaders[index](r, out);
}

template <class T>
bool read_value(Reader& r, T& out) {
  if constexpr (std::same_as<T, bool>) {
    std::uint8_t b = 0;
    if (!r.byte(b)) return false;
    if (b > 1) return r.fail(DecodeError::invalid_bool(b));
    out = b == 1;
    return true;
  } else if constexpr (std::same_as<T, std::uint32_t> || std::same_as<T, std::uint64_t>) {
    return r.integer(out);
  } else if constexpr (std::same_as<T, std::string>) {
    std::span<const std::uint8_t> bytes;
    if (!r.text(bytes)) return false;
    // Built in one step: assigning to the empty string would take the
    // slower replace path and may reserve more than the text needs.
    out = std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  } else if constexpr (std::same_as<T, base::Secret>) {
    std::string text;
    if (!read_value(r, text)) return false;
    out = base::Secret(std::move(text));
    // A short text is copied by the move, not taken.
    base::wipe_string(text);
    return true;
  } else if constexpr (std::same_as<T, LocalDateTime>) {
    std::span<const std::uint8_t> bytes;
    if (!r.text(bytes)) return false;
    auto parsed = LocalDateTime::parse({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    if (!parsed) return r.fail(DecodeError::invalid_date_time(parsed.error()));
    out = *parsed;
    return true;
  } else if constexpr (kIsOptional<T>) {
    std::uint8_t tag = 0;
    if (!r.byte(tag)) return false;
    if (tag > 1) return r.fail(DecodeError::invalid_option_tag(tag));
    if (tag == 0) {
      out.reset();
      return true;
    }
    return read_value(r, out.emplace());
  } else if constexpr (kIsVector<T>) {
    using Element = typename T::value_type;
    static_assert(min_size<Element>() > 0, "list elements must take at least one byte");
    std::uint64_t count = 0;
    if (!r.integer(count)) return false;
    out.clear();
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, kMaxListReserveBytes / sizeof(Element))));
    for (std::uint64_t i = 0; i < count; ++i) {
      if (!read_value(r, out.emplace_back())) return false;
    }
    return true;
  } else if constexpr (kIsPair<T>) {
    return read_value(r, out.first) && read_value(r, out.second);
  } else if constexpr (DescribedEnum<T>) {
    static_assert(enumerators_are_positions<T>(), "enumerators must be numbered from 0 in declaration order");
    constexpr std::size_t kCount = boost::mp11::mp_size<boost::describe::describe_enumerators<T>>::value;
    std::uint32_t index = 0;
    if (!r.integer(index)) return false;
    if (index >= kCount) return r.fail(DecodeError::invalid_variant_index(index, kCount));
    out = static_cast<T>(index);
    return true;
  } else if constexpr (kIsVariant<T>) {
    constexpr std::size_t kCount = std::variant_size_v<T>;
    std::uint32_t index = 0;
    if (!r.integer(index)) return false;
    if (index >= kCount) return r.fail(DecodeError::invalid_variant_index(index, kCount));
    return read_variant(r, out, index, std::make_index_sequence<kCount>{});
  } else if constexpr (kIsExpected<T>) {
    std::uint32_t index = 0;
    if (!r.integer(index)) return false;
    if (index > 1) return r.fail(DecodeError::invalid_result_index(index));
    if (index == 1) {
      typename T::error_type error{};
      if (!read_value(r, error)) return false;
      out = std::unexpected(std::move(error));
      return true;
    }
    if constexpr (std::is_void_v<typename T::value_type>) {
      out = T{};
      return true;
    } else {
      typename T::value_type value{};
      if (!read_value(r, value)) return false;
      out = std::move(value);
      return true;
    }
  } else if constexpr (kIsBox<T>) {
    return read_value(r, *out);
  } else if constexpr (DescribedRecord<T>) {
    bool ok = true;
    boost::mp11::mp_for_each<Members<T>>([&](auto d) { ok = ok && read_value(r, out.*d.pointer); });
    return ok;
  } else {
    static_assert(kUnsupported<T>, "type has no pipe encoding");
    return false;
  }
}

}  // namespace wire_detail

// The exact number of bytes `encode(value)` gives.
template <class T>
std::size_t encoded_size(const T& value) {
  return wire_detail::size_of(value);
}

// Appends the encoding of `value`, whose `encoded_size` is `size`, growing
// `out` once.
template <class T>
void encode_into(const T& value, std::size_t size, std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  out.resize(start + size);
  wire_detail::Writer writer(out.data() + start);
  wire_detail::write_value(writer, value);
}

// Appends the encoding of `value` to `out`, growing it once by exactly the
// encoded size.
template <class T>
void encode_into(const T& value, std::vector<std::uint8_t>& out) {
  encode_into(value, encoded_size(value), out);
}

template <class T>
std::vector<std::uint8_t> encode(const T& value) {
  std::vector<std::uint8_t> out;
  encode_into(value, out);
  return out;
}

// Decodes one T from the start of `bytes`; bytes after it are ignored.
template <class T>
base::Result<T, DecodeError> decode(std::span<const std::uint8_t> bytes) {
  wire_detail::Reader reader(bytes);
  T value{};
  if (!wire_detail::read_value(reader, value)) return std::unexpected(reader.take_error());
  return value;
}

}  // namespace ipc
