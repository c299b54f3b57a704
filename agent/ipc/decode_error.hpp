#pragma once
// Why a pipe payload could not be decoded. `message()` gives the diagnostic
// text that the tray connection writes after "Unable to deserialize message: ",
// for example "Io(Kind(UnexpectedEof))" or
// "Custom(\"invalid value: integer `31`, expected variant index 0 <= i < 31\")".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ipc {

class DecodeError {
 public:
  enum class Kind {
    UnexpectedEnd,     // a fixed-width value, length, count, tag or index runs past the end
    TextPastEnd,       // a text's length exceeds the bytes that remain
    InvalidUtf8,       // a text's bytes are not UTF-8
    InvalidBool,       // a flag byte above 1
    InvalidOptionTag,  // an optional value's tag byte above 1
    InvalidValue,      // a variant index out of range, or a date-time that does not parse
  };

  static DecodeError unexpected_end() { return DecodeError(Kind::UnexpectedEnd); }
  static DecodeError text_past_end() { return DecodeError(Kind::TextPastEnd); }
  // `error_len` is none when the text ends inside a sequence.
  static DecodeError invalid_utf8(std::size_t valid_up_to, std::optional<std::uint8_t> error_len);
  static DecodeError invalid_bool(std::uint8_t byte);
  static DecodeError invalid_option_tag(std::uint8_t tag);
  static DecodeError invalid_variant_index(std::uint32_t index, std::size_t variant_count);
  // A success-or-failure value's index above 1.
  static DecodeError invalid_result_index(std::uint32_t index);
  static DecodeError invalid_date_time(std::string_view parser_message);

  Kind kind() const { return kind_; }
  // The flag byte or tag byte of InvalidBool and InvalidOptionTag.
  std::uint8_t byte() const { return byte_; }
  std::size_t valid_up_to() const { return valid_up_to_; }
  std::optional<std::uint8_t> error_len() const { return error_len_; }
  // The text of InvalidValue, without the Custom("...") around it.
  const std::string& value_text() const { return text_; }

  std::string message() const;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;

 private:
  explicit DecodeError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::uint8_t byte_ = 0;
  std::size_t valid_up_to_ = 0;
  std::optional<std::uint8_t> error_len_;
  std::string text_;
};

}  // namespace ipc
