/*
 * Parses a JSON text into a flat list of nodes by recursive descent. parse() copies the text into
 * the document data, and a Parser moves one cursor over that copy, appending a node for each value
 * and key before the nodes of its members. Nodes refer to the text and to the buffer of decoded
 * strings by offset, so both stay usable as the data grows or changes owner. The first fault is
 * stored with its position, and a false result then carries it up through every level to parse(),
 * which drops the partial document.
 */
#include "base/json/reader.hpp"

#include "base/codec/hex.hpp"
#include "base/codec/utf.hpp"
#include "base/codec/text_scan.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace base::json {

namespace {

using codec::detail::find_string_special;
using detail::Node;

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a decimal number that does not fit a double lies above its range
// (rather than below it): its decimal exponent is then positive.
bool overflows(std::string_view number) {
  // Counts where the leading significant digit stands: 12.5e400 gives 2 + 400 = 402, above the
  // range, and 0.00123 gives -2, because each zero between the point and the first significant
  // digit takes one off.
  std::size_t i = number.starts_with('-') ? 1 : 0;
  long long magnitude = 0;  // decimal exponent of the leading significant digit, plus one
  bool seen_significant = false;
  for (; i < number.size() && is_digit(number[i]); ++i) {
    if (number[i] != '0') seen_significant = true;
    if (seen_significant) ++magnitude;
  }
  if (i < number.size() && number[i] == '.') {
    for (++i; i < number.size() && is_digit(number[i]); ++i) {
      if (seen_significant) continue;
      if (number[i] != '0') {
        seen_significant = true;
      } else {
        --magnitude;
      }
    }
  }
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    bool negative = false;
    // Indexing without a bounds check relies on parse_number, which calls this only after it has
    // seen a digit in the exponent.
    if (number[i] == '+' || number[i] == '-') negative = number[i++] == '-';
    long long exponent = 0;
    // The cap keeps the next multiplication far inside long long, however many digits the exponent
    // has.
    for (; i < number.size(); ++i) exponent = std::min(exponent * 10 + (number[i] - '0'), 1'000'000'000LL);
    magnitude += negative ? -exponent : exponent;
  }
  return seen_significant && magnitude > 0;
}

// Works on a document whose text is already in place: the cursor pointers point into that text, so
// it must not change while the parser lives. An instance serves one parse, since neither the
// cursor nor the depth is reset.
class Parser {
 public:
  explicit Parser(detail::DocumentData& doc)
      : doc_(doc), begin_(doc.text.data()), p_(begin_), end_(begin_ + doc.text.size()) {}

  bool parse_root(Trailing trailing) {
    if (!parse_value()) return false;
    // Recorded before any trailing space is skipped, so it marks the end of the value itself, and
    // with deferred checking whatever follows is left unread.
    doc_.value_end = offset();
    if (trailing == Trailing::Refuse) {
      skip_space();
      if (p_ != end_) return fail_peek(ErrorCode::TrailingCharacters);
    }
    return true;
  }

  // Valid only after parse_root has returned false; before that there is no error to move out.
  Error take_error() { return std::move(*error_); }

 private:
  // Fits 32 bits because parse() refuses texts that are too long.
  std::uint32_t offset() const { return static_cast<std::uint32_t>(p_ - begin_); }

  // Where the reader stands: the last consumed character.
  bool fail_here(ErrorCode code) {
    error_.emplace(code);
    error_->place(doc_.position_of(offset()));
    return false;
  }
  // At the next character, not yet consumed.
  bool fail_peek(ErrorCode code) {
    error_.emplace(code);
    // Adds the unread character to the count. In `[1 2]` the reader stops at offset 3, before the
    // `2`, and reports position 4.
    error_->place(doc_.position_of(static_cast<std::size_t>(offset()) + 1));
    return false;
  }

  void skip_space() {
    while (p_ < end_ && is_space(*p_)) ++p_;
  }

  // Returns an index, not a reference, because adding the members of a container may reallocate
  // the node list.
  std::uint32_t add(Kind kind, std::uint32_t begin) {
    Node node{};
    node.kind = kind;
    node.begin = begin;
    doc_.nodes.push_back(node);
    return static_cast<std::uint32_t>(doc_.nodes.size() - 1);
  }
  // Call once the value is fully consumed and its members are added: `next` then becomes the index
  // just past the whole subtree. In `[1,[2],3]` the inner array is node 2 and its `next` is 4, the
  // node of the 3, so a walk can step over the inner array.
  void finish(std::uint32_t index) {
    Node& node = doc_.nodes[index];
    node.end = offset();
    node.next = static_cast<std::uint32_t>(doc_.nodes.size());
  }

  bool parse_value() {
    skip_space();
    if (p_ == end_) return fail_peek(ErrorCode::EofWhileParsingValue);
    const std::uint32_t begin = offset();
    switch (*p_) {
      case 'n': {
        if (!parse_ident("null")) return false;
        finish(add(Kind::Null, begin));
        return true;
      }
      case 't':
      case 'f': {
        const bool value = *p_ == 't';
        if (!parse_ident(value ? "true" : "false")) return false;
        const auto index = add(Kind::Bool, begin);
        doc_.nodes[index].flag = value;
        finish(index);
        return true;
      }
      case '"':
        // parse_string starts after the opening quote, while `begin` still marks the quote itself.
        ++p_;
        return parse_string(begin);
      case '[':
        return parse_array(begin);
      case '{':
        return parse_object(begin);
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return parse_number(begin);
      default:
        return fail_peek(ErrorCode::ExpectedSomeValue);
    }
  }

  // The caller has matched the first letter, so only the rest is compared. `nul` at the end of the
  // text is an EOF fault and `nulx` an ident fault; in `nullx` the word is accepted and the `x` is
  // left to whoever reads on.
  bool parse_ident(std::string_view ident) {
    ++p_;
    for (char expected : ident.substr(1)) {
      if (p_ == end_) return fail_here(ErrorCode::EofWhileParsingValue);
      if (*p_++ != expected) return fail_here(ErrorCode::ExpectedSomeIdent);
    }
    return true;
  }

  // Checks the grammar by hand while gathering the integer digits, then picks the node kind:
  // Unsigned for plain integers, Signed for negative ones that fit, and Float for anything with a
  // fraction, an exponent or too many digits.
  bool parse_number(std::uint32_t begin) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return fail_here(ErrorCode::EofWhileParsingValue);
    const char first = *p_++;
    std::uint64_t significand = 0;
    bool too_long = false;
    if (first == '0') {
      // JSON allows no leading zeros, so `01` fails at the `1`, while `0` and `0.5` go on.
      if (p_ < end_ && is_digit(*p_)) return fail_peek(ErrorCode::InvalidNumber);
    } else if (is_digit(first)) {
      significand = static_cast<std::uint64_t>(first - '0');
      constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
      while (p_ < end_ && is_digit(*p_)) {
        const auto digit = static_cast<std::uint64_t>(*p_ - '0');
        // Tests for overflow before multiplying. With 1844674407370955161 gathered, a next digit 5
        // still fits the 64-bit maximum and a 6 does not. The remaining digits are consumed all
        // the same, and the whole number is then converted as a double.
        if (significand > (kMax - digit) / 10) too_long = true;
        if (!too_long) significand = significand * 10 + digit;
        ++p_;
      }
    } else {
      return fail_here(ErrorCode::InvalidNumber);
    }
    bool is_float = too_long;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      const char* digits = p_;
      while (p_ < end_ && is_digit(*p_)) ++p_;
      if (p_ == digits) {
        return fail_peek(p_ < end_ ? ErrorCode::InvalidNumber : ErrorCode::EofWhileParsingValue);
      }
      is_float = true;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return fail_here(ErrorCode::EofWhileParsingValue);
      if (!is_digit(*p_++)) return fail_here(ErrorCode::InvalidNumber);
      while (p_ < end_ && is_digit(*p_)) ++p_;
      is_float = true;
    }

    std::uint32_t index;
    if (!is_float && !negative) {
      index = add(Kind::Unsigned, begin);
      doc_.nodes[index].u = significand;
    } else if (!is_float && significand != 0 && significand <= (std::uint64_t{1} << 63)) {
      index = add(Kind::Signed, begin);
      // Subtracting in unsigned arithmetic avoids a signed overflow at the lowest value: a
      // significand of 2^63 wraps to itself and converts to the smallest int64.
      doc_.nodes[index].i = static_cast<std::int64_t>(0 - significand);
    } else {
      double value = 0;
      if (!is_float) {
        // -0 and negative integers below the signed range are floating point.
        value = -static_cast<double>(significand);
      } else {
        const auto [end, ec] = std::from_chars(start, p_, value);
        // from_chars reports the same code for numbers too large and too small, so overflows()
        // tells them apart: 1e400 is refused, while -1e-400 becomes -0.0.
        if (ec == std::errc::result_out_of_range || (ec == std::errc() && std::isinf(value))) {
          if (overflows(std::string_view(start, static_cast<std::size_t>(p_ - start)))) {
            return fail_here(ErrorCode::NumberOutOfRange);
          }
          value = negative ? -0.0 : 0.0;
        } else if (ec != std::errc() || end != p_) {
          return fail_here(ErrorCode::InvalidNumber);
        }
      }
      index = add(Kind::Float, begin);
      doc_.nodes[index].f = value;
    }
    finish(index);
    return true;
  }

  // A string without escapes stays in the source text and its node holds an offset there. At the
  // first escape the string moves to the shared `decoded` buffer, and `flag` tells which of the
  // two the offset refers to. For `"a\nb"` the run `a`, the newline and the run `b` are appended
  // in turn, giving a count of 3.
  bool parse_string(std::uint32_t begin) {
    const char* run = p_;
    bool escaped = false;
    bool invalid = false;
    std::size_t decoded_start = 0;
    std::string& decoded = doc_.decoded;
    for (;;) {
      p_ = find_string_special(p_, end_);
      if (p_ == end_) return fail_here(ErrorCode::EofWhileParsingString);
      const char c = *p_;
      if (c == '"') {
        // Bad UTF-8 is only noted here and reported after the closing quote, so a bad escape, a
        // control character or a missing quote later in the string is reported instead.
        if (!codec::is_utf8(std::string_view(run, static_cast<std::size_t>(p_ - run)))) invalid = true;
        const auto index = add(Kind::String, begin);
        Node& node = doc_.nodes[index];
        if (escaped) {
          decoded.append(run, p_);
          node.flag = true;
          node.text = decoded_start;
          node.count = static_cast<std::uint32_t>(decoded.size() - decoded_start);
        } else {
          node.text = static_cast<std::uint64_t>(run - begin_);
          node.count = static_cast<std::uint32_t>(p_ - run);
        }
        // Consumed before finish(), so the node's end lies past the closing quote.
        ++p_;
        if (invalid) return fail_here(ErrorCode::InvalidUnicodeCodePoint);
        finish(index);
        return true;
      }
      if (c == '\\') {
        if (!codec::is_utf8(std::string_view(run, static_cast<std::size_t>(p_ - run)))) invalid = true;
        if (!escaped) {
          escaped = true;
          decoded_start = decoded.size();
        }
        decoded.append(run, p_);
        ++p_;
        if (!parse_escape(decoded)) return false;
        // The next run begins after the escape, whose decoded character is already in the buffer.
        run = p_;
        continue;
      }
      // Steps over the offending character so that the reported position points at it.
      ++p_;
      return fail_here(ErrorCode::ControlCharacterWhileParsingString);
    }
  }

  bool parse_escape(std::string& out) {
    if (p_ == end_) return fail_here(ErrorCode::EofWhileParsingString);
    switch (*p_++) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': return parse_unicode_escape(out);
      default: return fail_here(ErrorCode::InvalidEscape);
    }
  }

  bool parse_hex4(std::uint32_t& value) {
    if (end_ - p_ < 4) {
      p_ = end_;
      return fail_here(ErrorCode::EofWhileParsingString);
    }
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = codec::hex_digit_value(*p_++);
      if (digit < 0) return fail_here(ErrorCode::InvalidEscape);
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  bool expect_escape_char(char expected) {
    if (p_ == end_) return fail_here(ErrorCode::EofWhileParsingString);
    if (*p_++ != expected) return fail_here(ErrorCode::UnexpectedEndOfHexEscape);
    return true;
  }

  bool parse_unicode_escape(std::string& out) {
    std::uint32_t cp;
    if (!parse_hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here(ErrorCode::LoneLeadingSurrogateInHexEscape);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (!expect_escape_char('\\') || !expect_escape_char('u')) return false;
      std::uint32_t low;
      if (!parse_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail_here(ErrorCode::LoneLeadingSurrogateInHexEscape);
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    codec::append_utf8(out, cp);
    return true;
  }

  bool enter() {
    // Counts down before testing, so at most kMaxDepth - 1 containers can be open at once. This
    // bounds the recursion, and with it the stack that a deeply nested text can use.
    if (--remaining_depth_ == 0) return fail_peek(ErrorCode::RecursionLimitExceeded);
    ++p_;
    return true;
  }

  // What tells an array's errors from an object's.
  struct ContainerRules {
    Kind kind;
    char close;
    ErrorCode eof;
    ErrorCode expected_comma_or_end;
  };
  static constexpr ContainerRules kArrayRules{Kind::Array, ']', ErrorCode::EofWhileParsingList,
                                              ErrorCode::ExpectedListCommaOrEnd};
  static constexpr ContainerRules kObjectRules{Kind::Object, '}', ErrorCode::EofWhileParsingObject,
                                               ErrorCode::ExpectedObjectCommaOrEnd};

  // The members of an array or object, separated by commas: `parse_member`
  // reads one, starting at its first character.
  template <class ParseMember>
  bool parse_container(std::uint32_t begin, const ContainerRules& rules, ParseMember parse_member) {
    if (!enter()) return false;
    const auto index = add(rules.kind, begin);
    std::uint32_t count = 0;
    // The closing bracket is looked for before the comma, so `[]` ends with count 0. A comma is
    // required only from the second member on: `[1,]` is a trailing comma, whereas in `[,1]` the
    // comma goes to parse_member, which refuses it.
    for (;; ++count) {
      skip_space();
      if (p_ == end_) return fail_peek(rules.eof);
      if (*p_ == rules.close) break;
      if (count > 0) {
        if (*p_ != ',') return fail_peek(rules.expected_comma_or_end);
        ++p_;
        skip_space();
        if (p_ == end_) return fail_peek(ErrorCode::EofWhileParsingValue);
        if (*p_ == rules.close) return fail_peek(ErrorCode::TrailingComma);
      }
      if (!parse_member()) return false;
    }
    ++p_;
    // Gives the level back, so siblings do not add up and only nesting counts. A failed parse
    // skips this, which does no harm because the parser stops there.
    ++remaining_depth_;
    doc_.nodes[index].count = count;
    finish(index);
    return true;
  }

  bool parse_array(std::uint32_t begin) {
    return parse_container(begin, kArrayRules, [this] { return parse_value(); });
  }

  bool parse_object(std::uint32_t begin) {
    // A member adds the key's string node and then the value's nodes, and the container counts the
    // pair as one. Keys are not compared, so a repeated key stays in the node list as another
    // member.
    return parse_container(begin, kObjectRules, [this] {
      if (*p_ != '"') return fail_peek(ErrorCode::KeyMustBeAString);
      const std::uint32_t key_begin = offset();
      ++p_;
      if (!parse_string(key_begin)) return false;
      skip_space();
      if (p_ == end_) return fail_peek(ErrorCode::EofWhileParsingObject);
      if (*p_ != ':') return fail_peek(ErrorCode::ExpectedColon);
      ++p_;
      return parse_value();
    });
  }

  detail::DocumentData& doc_;
  const char* begin_;
  const char* p_;
  const char* end_;
  int remaining_depth_ = kMaxDepth;
  std::optional<Error> error_;
};

}  // namespace

Result<Document, Error> parse(std::string_view text, Trailing trailing) {
  // Node offsets have 32 bits, and fail_peek adds one to the offset, so the length must stay below
  // the 32-bit maximum. This error has no position, since nothing has been read.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(Error(ErrorCode::InputTooLarge));
  }
  auto data = std::make_unique<detail::DocumentData>();
  // The document owns a copy, so the caller's text need not outlive this call.
  data->text.assign(text);
  // Only an estimate to save reallocations; the list grows when a text has more nodes.
  data->nodes.reserve(text.size() / 8 + 4);
  Parser parser(*data);
  if (!parser.parse_root(trailing)) return std::unexpected(parser.take_error());
  return Document(std::move(data));
}

}  // namespace base::json
