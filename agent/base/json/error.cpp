/*
 * Supplies the wording of JSON errors. A syntax code has one fixed sentence, which the
 * one-argument constructor copies into the error; a record fault brings its own text through the
 * other constructor. The position stays apart from the text until message() joins the two, so it
 * can be set or cleared without rebuilding the text.
 */
#include "base/json/error.hpp"

#include <fmt/format.h>

namespace base::json {

std::string_view fixed_text(ErrorCode code) {
  switch (code) {
    case ErrorCode::EofWhileParsingList: return "EOF while parsing a list";
    case ErrorCode::EofWhileParsingObject: return "EOF while parsing an object";
    case ErrorCode::EofWhileParsingString: return "EOF while parsing a string";
    case ErrorCode::EofWhileParsingValue: return "EOF while parsing a value";
    case ErrorCode::ExpectedColon: return "expected `:`";
    case ErrorCode::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case ErrorCode::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case ErrorCode::ExpectedSomeIdent: return "expected ident";
    case ErrorCode::ExpectedSomeValue: return "expected value";
    case ErrorCode::InvalidEscape: return "invalid escape";
    case ErrorCode::InvalidNumber: return "invalid number";
    case ErrorCode::NumberOutOfRange: return "number out of range";
    case ErrorCode::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case ErrorCode::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case ErrorCode::KeyMustBeAString: return "key must be a string";
    case ErrorCode::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case ErrorCode::TrailingComma: return "trailing comma";
    case ErrorCode::TrailingCharacters: return "trailing characters";
    case ErrorCode::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case ErrorCode::RecursionLimitExceeded: return "recursion limit exceeded";
    case ErrorCode::InputTooLarge: return "input too large";
    // Data codes have no single sentence, because their wording depends on the field, value or
    // type concerned; they leave the switch and get the empty view below.
    case ErrorCode::MissingField:
    case ErrorCode::DuplicateField:
    case ErrorCode::InvalidLength:
    case ErrorCode::InvalidType:
    case ErrorCode::InvalidValue:
    case ErrorCode::UnknownVariant:
    case ErrorCode::NoMatchingVariant:
    case ErrorCode::Custom: break;
  }
  return {};
}

// With a data code this leaves the text empty, so those codes need the constructor that takes a
// text.
Error::Error(ErrorCode code) : code_(code), text_(fixed_text(code)) {}

std::string Error::message() const {
  if (!position_) return text_;
  return fmt::format("{} at line {} column {}", text_, position_->line, position_->column);
}

}  // namespace base::json
