#pragma once
// The one error type of the JSON layer: a fixed kind, the message text and,
// when the fault was found while reading a text, where the reader stood.
//
// Syntax faults carry the fixed texts of `ErrorCode`; record faults ("missing
// field `x`", "invalid type: null, expected a string", ...) compose theirs.
// `message()` is the text followed by " at line L column C" when positioned.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace base::json {

// Lines count from 1. The column is the number of bytes of the line that the
// reader had consumed, so a fault noticed on a character points at it and one
// noticed after a value points at the value's last character; a fault right
// after a line break is column 0.
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  friend bool operator==(const Position&, const Position&) = default;
};

enum class ErrorCode : std::uint8_t {
  // Syntax: the text is fixed.
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
  InputTooLarge,
  // Data: the text names the field, the value or the type.
  MissingField,
  DuplicateField,
  InvalidLength,
  InvalidType,
  InvalidValue,
  UnknownVariant,
  NoMatchingVariant,
  Custom,
};

// The fixed text of a syntax code; empty for the data codes.
std::string_view fixed_text(ErrorCode code);

class Error {
 public:
  // A syntax error with its fixed text.
  explicit Error(ErrorCode code);
  Error(ErrorCode code, std::string text) : code_(code), text_(std::move(text)) {}

  ErrorCode code() const { return code_; }
  bool is_syntax() const { return code_ < ErrorCode::MissingField; }
  // The text without the position.
  const std::string& text() const { return text_; }
  const std::optional<Position>& position() const { return position_; }

  // Keeps the first position given: the innermost reader knows best.
  Error& place(Position position) {
    if (!position_) position_ = position;
    return *this;
  }
  Error& clear_position() {
    position_.reset();
    return *this;
  }

  // The text, then " at line L column C" when the error has a position.
  std::string message() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorCode code_;
  std::string text_;
  std::optional<Position> position_;
};

}  // namespace base::json
