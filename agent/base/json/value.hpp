#pragma once
// The ordered tree of one parsed JSON text.
//
// A `Document` owns a copy of the text and a flat array of nodes in document
// order; a `Value` is a cheap handle to one node. The tree keeps what a
// record reader needs and a generic tree usually drops:
//   - object members in text order, a key given twice kept twice;
//   - the class of each number: unsigned integer, negative integer or
//     floating point (a fraction, an exponent, -0 or an integer too large for
//     64 bits), as written;
//   - whether a string was written with escape sequences;
//   - where each value begins and ends in the text (`begin_position`).
// Values stay valid while their Document lives, also when it is moved.

#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.hpp"
#include "base/json/error.hpp"

namespace base::json {

enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

namespace detail {

struct Node {
  Kind kind;
  bool flag;            // Bool: the value; String: written with escape sequences
  std::uint32_t next;   // index of the first node after this value's subtree
  std::uint32_t begin;  // byte offset of the value's first character
  std::uint32_t end;    // byte offset after its last character
  std::uint32_t count;  // String: length in bytes; Array: elements; Object: members
  union {
    std::uint64_t u;
    std::int64_t i;
    double f;
    std::uint64_t text;  // String: offset of its bytes in `text` or, when escaped, `decoded`
  };
};

struct DocumentData {
  std::string text;
  std::string decoded;
  std::vector<Node> nodes;
  std::uint32_t value_end = 0;  // offset after the root value

  Position position_of(std::size_t offset) const;
};

}  // namespace detail

class Value;

struct Member {
  Value key() const;
  Value value() const;
  const detail::DocumentData* doc;
  std::uint32_t index;  // of the key node; the value node follows it
};

class Value {
 public:
  Kind kind() const { return node().kind; }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_number() const {
    return kind() == Kind::Unsigned || kind() == Kind::Signed || kind() == Kind::Float;
  }

  // Each accessor requires the matching kind.
  bool as_bool() const { return node().flag; }
  std::uint64_t as_unsigned() const { return node().u; }
  std::int64_t as_signed() const { return node().i; }
  double as_float() const { return node().f; }
  // The string after unescaping: valid UTF-8.
  std::string_view as_string() const {
    const auto& n = node();
    const std::string& buffer = n.flag ? doc_->decoded : doc_->text;
    return std::string_view(buffer.data() + n.text, n.count);
  }
  // The string was written with at least one escape sequence.
  bool escaped() const { return node().flag; }

  // Elements of an array, members of an object.
  std::uint32_t size() const { return node().count; }

  class ElementIterator;
  class MemberIterator;
  struct Elements;
  struct Members;
  Elements elements() const;
  Members members() const;
  // The first member with this key.
  std::optional<Value> find(std::string_view key) const;

  // Byte offsets of the value's first character and of the one after its last.
  std::uint32_t begin_offset() const { return node().begin; }
  std::uint32_t end_offset() const { return node().end; }
  // The value as written in the text.
  std::string_view raw() const;
  // Position of the value's first character (its column counts it).
  Position begin_position() const { return doc_->position_of(node().begin + 1); }
  // Position after the value: its last character.
  Position end_position() const { return doc_->position_of(node().end); }
  // Position of the character before the value.
  Position before_position() const { return doc_->position_of(node().begin); }

  Value(const detail::DocumentData* doc, std::uint32_t index) : doc_(doc), index_(index) {}

 private:
  const detail::Node& node() const { return doc_->nodes[index_]; }

  const detail::DocumentData* doc_;
  std::uint32_t index_;
};

inline Value Member::key() const { return Value(doc, index); }
inline Value Member::value() const { return Value(doc, index + 1); }

class Value::ElementIterator {
 public:
  using value_type = Value;
  using difference_type = std::ptrdiff_t;
  ElementIterator() = default;
  ElementIterator(const detail::DocumentData* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  Value operator*() const { return Value(doc_, index_); }
  ElementIterator& operator++() {
    index_ = doc_->nodes[index_].next;
    return *this;
  }
  ElementIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const ElementIterator& a, const ElementIterator& b) { return a.index_ == b.index_; }

 private:
  const detail::DocumentData* doc_ = nullptr;
  std::uint32_t index_ = 0;
};

class Value::MemberIterator {
 public:
  using value_type = Member;
  using difference_type = std::ptrdiff_t;
  MemberIterator() = default;
  MemberIterator(const detail::DocumentData* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  Member operator*() const { return Member{doc_, index_}; }
  MemberIterator& operator++() {
    index_ = doc_->nodes[index_ + 1].next;
    return *this;
  }
  MemberIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const MemberIterator& a, const MemberIterator& b) { return a.index_ == b.index_; }

 private:
  const detail::DocumentData* doc_ = nullptr;
  std::uint32_t index_ = 0;
};

struct Value::Elements {
  ElementIterator begin() const { return first; }
  ElementIterator end() const { return last; }
  ElementIterator first, last;
};

struct Value::Members {
  MemberIterator begin() const { return first; }
  MemberIterator end() const { return last; }
  MemberIterator first, last;
};

inline Value::Elements Value::elements() const {
  return Elements{ElementIterator(doc_, index_ + 1), ElementIterator(doc_, node().next)};
}

inline Value::Members Value::members() const {
  return Members{MemberIterator(doc_, index_ + 1), MemberIterator(doc_, node().next)};
}

class Document {
 public:
  explicit Document(std::unique_ptr<detail::DocumentData> data) : data_(std::move(data)) {}

  Value root() const { return Value(data_.get(), 0); }
  std::string_view text() const { return data_->text; }
  Position position_of(std::size_t offset) const { return data_->position_of(offset); }
  // Refuses anything but whitespace after the root value, with "trailing
  // characters" at the first such character.
  Result<void, Error> check_trailing() const;

 private:
  std::unique_ptr<detail::DocumentData> data_;
};

}  // namespace base::json
