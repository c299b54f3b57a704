/*
 * Builds the errors of typed JSON reading and implements the readers of the non-template scalar
 * codecs. A reader checks the value's kind first, then either fills `out` or passes an error from
 * `invalid_type` through `refuse`. The error builders pair a code with a text and add a position
 * only when the context is a body read as text, so a buffered value's error stays unplaced for the
 * enclosing reader. The wording is assembled here too, so codecs supply just the expected part.
 */
#include "base/json/codec.hpp"

#include <fmt/format.h>

#include "base/codec/escape.hpp"

namespace base::json {

namespace {

bool is_container(Value value) { return value.is_array() || value.is_object(); }

// Shared by the type and value errors, which may concern a scalar or a container. The other
// builders know which point they need and place their errors themselves.
Error placed_at_value(Error error, Value value, ReadContext context) {
  if (context.positions()) error.place(is_container(value) ? value.before_position() : value.end_position());
  return error;
}

}  // namespace

// The text goes after "invalid type: " or "invalid value: ", so `true` read as a string gives
// "invalid type: boolean `true`, expected a string". Scalars show their content, while arrays and
// objects are only named, which keeps the message short however large they are.
std::string describe_found(Value value) {
  switch (value.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned: return fmt::format("integer `{}`", value.as_unsigned());
    case Kind::Signed: return fmt::format("integer `{}`", value.as_signed());
    case Kind::Float: {
      std::string text = "floating point `";
      append_double(text, value.as_float());
      text.push_back('`');
      return text;
    }
    case Kind::String: {
      // In the diagnostic form, as every reader and log line shows a text.
      std::string text = "string ";
      codec::append_quoted(text, value.as_string(), codec::Quoting::Diagnostic);
      return text;
    }
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  // Reached only by a kind outside the cases above; a new `Kind` needs its own case, or its errors
  // would name nothing.
  return {};
}

Error invalid_type(Value found, std::string_view expected, ReadContext context) {
  return placed_at_value(
      Error(ErrorCode::InvalidType, fmt::format("invalid type: {}, expected {}", describe_found(found), expected)),
      found, context);
}

Error invalid_value(Value found, std::string_view expected, ReadContext context) {
  return placed_at_value(
      Error(ErrorCode::InvalidValue, fmt::format("invalid value: {}, expected {}", describe_found(found), expected)),
      found, context);
}

Error missing_field(std::string_view key, Value object, ReadContext context) {
  Error error(ErrorCode::MissingField, fmt::format("missing field `{}`", key));
  if (context.positions()) error.place(object.end_position());
  return error;
}

// `key` must be a string value, since its text goes into the message.
Error duplicate_field(Value key, ReadContext context) {
  Error error(ErrorCode::DuplicateField, fmt::format("duplicate field `{}`", key.as_string()));
  if (context.positions()) error.place(key.end_position());
  return error;
}

Error invalid_length(std::size_t length, std::string_view expected, Value array, ReadContext context) {
  Error error(ErrorCode::InvalidLength, fmt::format("invalid length {}, expected {}", length, expected));
  if (context.positions()) error.place(array.end_position());
  return error;
}

Error surplus_elements(Value array, Value first_surplus, std::size_t fields, ReadContext context) {
  // The two sources differ in code as well as position. For a record of 2 fields and an array of 3
  // elements, text input gives trailing characters at the third element; a buffered array, whose
  // full size is known, gives "invalid length 3, expected 2 elements in sequence".
  if (context.positions()) {
    // A streaming reader stops at the element it has no field for.
    Error error(ErrorCode::TrailingCharacters);
    error.place(first_surplus.begin_position());
    return error;
  }
  return Error(ErrorCode::InvalidLength,
               fmt::format("invalid length {}, expected {} element{} in sequence", array.size(), fields,
                           fields == 1 ? "" : "s"));
}

std::string unknown_variant_text(std::string_view variant, std::span<const std::string_view> expected) {
  std::string text = fmt::format("unknown variant `{}`, ", variant);
  // Two names are joined by "or", and three or more become a comma-separated list, in the order
  // the caller gives.
  switch (expected.size()) {
    case 0: text.append("there are no variants"); break;
    case 1: fmt::format_to(std::back_inserter(text), "expected `{}`", expected[0]); break;
    case 2: fmt::format_to(std::back_inserter(text), "expected `{}` or `{}`", expected[0], expected[1]); break;
    default:
      text.append("expected one of ");
      for (std::size_t i = 0; i < expected.size(); ++i) {
        fmt::format_to(std::back_inserter(text), "{}`{}`", i == 0 ? "" : ", ", expected[i]);
      }
      break;
  }
  return text;
}

Error unknown_variant(Value text, std::span<const std::string_view> expected, ReadContext context) {
  Error error(ErrorCode::UnknownVariant, unknown_variant_text(text.as_string(), expected));
  if (context.positions()) error.place(text.end_position());
  return error;
}

Error no_matching_variant(std::string_view type_name) {
  return Error(ErrorCode::NoMatchingVariant, fmt::format("data did not match any variant of untagged enum {}", type_name));
}

// Placed at the end of `at` even when that is an array or object, unlike `invalid_type`, which
// points before a container.
Error custom(std::string text, Value at, ReadContext context) {
  Error error(ErrorCode::Custom, std::move(text));
  if (context.positions()) error.place(at.end_position());
  return error;
}

// Serves as the `expected` argument of `invalid_length`, as in "invalid length 1, expected struct
// X with 2 elements".
std::string array_description(std::string_view record_name, std::size_t fields) {
  return fmt::format("struct {} with {} element{}", record_name, fields, fields == 1 ? "" : "s");
}

Status Codec<bool>::read(Value value, bool& out, ReadContext context) {
  if (!value.is_bool()) return refuse(invalid_type(value, "a boolean", context));
  out = value.as_bool();
  return {};
}

Status Codec<std::string>::read(Value value, std::string& out, ReadContext context) {
  if (!value.is_string()) return refuse(invalid_type(value, "a string", context));
  out.assign(value.as_string());
  return {};
}

Status Codec<Secret>::read(Value value, Secret& out, ReadContext context) {
  // Only values that are not strings may be refused this way: `invalid_type` quotes a string it is
  // given, which would copy the secret into the error text.
  if (!value.is_string()) return refuse(invalid_type(value, "a string", context));
  out = Secret(std::string(value.as_string()));
  return {};
}

Status Codec<double>::read(Value value, double& out, ReadContext context) {
  switch (value.kind()) {
    // Integers beyond 2^53 may lose their last digits: 9007199254740993 becomes 9007199254740992
    // under the usual rounding.
    case Kind::Unsigned: out = static_cast<double>(value.as_unsigned()); return {};
    case Kind::Signed: out = static_cast<double>(value.as_signed()); return {};
    case Kind::Float: out = value.as_float(); return {};
    default: return refuse(invalid_type(value, "f64", context));
  }
}

Status Codec<std::monostate>::read(Value value, std::monostate&, ReadContext context) {
  // An object with members is refused from either source, and `{}` is refused in text. `out` is
  // left alone because a monostate has just one value.
  if (value.is_null() || (context.buffered() && value.is_object() && value.size() == 0)) return {};
  return refuse(invalid_type(value, "unit", context));
}

}  // namespace base::json
