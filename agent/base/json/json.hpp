#pragma once
// The JSON layer in one include: parse a body into a record, write a record.
//
//   auto token = base::json::from_text<LoginToken>(body);   // Result<LoginToken, json::Error>
//   std::string body = base::json::to_text(config);
//
// `from_text` reads one whole body: the value, then nothing but whitespace.
// A fault in the value is reported before trailing characters are looked at.
// `from_value` reads a value of an already parsed document (by default as a
// buffered value, without positions; see `Source`).

#include <string>
#include <string_view>

#include "base/json/codec.hpp"
#include "base/json/error.hpp"
#include "base/json/lenient.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"

namespace base::json {

template <class T, class C = Codec<T>>
Result<T, Error> from_value(Value value, Source source = Source::Buffered) {
  T out{};
  if (auto status = C::read(value, out, ReadContext{source}); !status) return std::unexpected(std::move(status.error()));
  return out;
}

template <class T, class C = Codec<T>>
Result<T, Error> from_text(std::string_view text) {
  auto document = parse(text, Trailing::Defer);
  if (!document) return std::unexpected(std::move(document.error()));
  auto value = from_value<T, C>(document->root(), Source::Text);
  if (!value) return value;
  if (auto trailing = document->check_trailing(); !trailing) return std::unexpected(std::move(trailing.error()));
  return value;
}

template <class T, class C = Codec<T>>
void write(Writer& writer, const T& value) {
  C::write(value, writer);
}

template <class T, class C = Codec<T>>
std::string to_text(const T& value) {
  std::string out;
  Writer writer(out);
  C::write(value, writer);
  return out;
}

}  // namespace base::json
