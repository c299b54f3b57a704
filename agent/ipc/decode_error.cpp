/*
 * Builds the decoding errors that carry details and renders each kind as its diagnostic text. A
 * factory fills only the fields its kind uses and leaves the others at their defaults, so the
 * defaulted equality can compare whole objects. InvalidValue gets its text when it is created,
 * while the other kinds are formatted only when message() is called.
 */
#include "ipc/decode_error.hpp"

#include <fmt/format.h>

namespace ipc {

DecodeError DecodeError::invalid_utf8(std::size_t valid_up_to, std::optional<std::uint8_t> error_len) {
  DecodeError e(Kind::InvalidUtf8);
  e.valid_up_to_ = valid_up_to;
  e.error_len_ = error_len;
  return e;
}

DecodeError DecodeError::invalid_bool(std::uint8_t byte) {
  DecodeError e(Kind::InvalidBool);
  e.byte_ = byte;
  return e;
}

DecodeError DecodeError::invalid_option_tag(std::uint8_t tag) {
  DecodeError e(Kind::InvalidOptionTag);
  e.byte_ = tag;
  return e;
}

DecodeError DecodeError::invalid_variant_index(std::uint32_t index, std::size_t variant_count) {
  DecodeError e(Kind::InvalidValue);
  e.text_ = fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", index, variant_count);
  return e;
}

DecodeError DecodeError::invalid_result_index(std::uint32_t index) {
  DecodeError e(Kind::InvalidValue);
  e.text_ = fmt::format("invalid value: integer `{}`, expected `Ok` or `Err`", index);
  return e;
}

DecodeError DecodeError::invalid_date_time(std::string_view parser_message) {
  DecodeError e(Kind::InvalidValue);
  // Copied, so the error does not depend on how long the parser's text lives.
  e.text_ = std::string(parser_message);
  return e;
}

std::string DecodeError::message() const {
  switch (kind_) {
    case Kind::UnexpectedEnd:
      return "Io(Kind(UnexpectedEof))";
    case Kind::TextPastEnd:
      return "Io(Custom { kind: UnexpectedEof, error: \"\" })";
    case Kind::InvalidUtf8:
      if (error_len_) {
        // Doubled braces print as single ones: 3 and 1 give "Utf8Error { valid_up_to: 3,
        // error_len: Some(1) }" inside the outer parentheses.
        return fmt::format("InvalidUtf8Encoding(Utf8Error {{ valid_up_to: {}, error_len: Some({}) }})", valid_up_to_,
                           *error_len_);
      }
      return fmt::format("InvalidUtf8Encoding(Utf8Error {{ valid_up_to: {}, error_len: None }})", valid_up_to_);
    case Kind::InvalidBool:
      // fmt prints a std::uint8_t as a number, so byte 2 gives "InvalidBoolEncoding(2)".
      return fmt::format("InvalidBoolEncoding({})", byte_);
    case Kind::InvalidOptionTag:
      return fmt::format("InvalidTagEncoding({})", byte_);
    case Kind::InvalidValue:
      // Our texts hold neither quotes nor backslashes, so nothing needs escaping.
      return fmt::format("Custom(\"{}\")", text_);
  }
  return {};
}

}  // namespace ipc
