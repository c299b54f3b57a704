#pragma once
// Error values shared by every component.
//
// Each component declares its own error type (usually an enum of kinds with a
// fixed English text, plus the lower layer's error as a cause) and returns
// `base::Result<T, ItsError>`. `base::Error` is the type-erased form that logs
// and callers far from the source keep: a message and the chain of causes.

#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

class Error;

// Any type with a `message()` converts to `Error`; one that also has
// `cause()` returning a pointer-like to an error-like value keeps the chain.
template <class E>
concept ErrorLike = requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause);

  template <ErrorLike E>
    requires(!std::same_as<std::remove_cvref_t<E>, Error>)
  static Error from(const E& e) {
    if constexpr (requires { e.cause(); }) {
      if (const auto* c = e.cause()) return Error(std::string(e.message()), Error::from(*c));
    }
    return Error(std::string(e.message()));
  }
  static Error from(const Error& e) { return e; }

  // The outermost message, as "Display" would show it.
  const std::string& message() const { return message_; }
  // Messages of the causes, nearest first.
  const std::vector<std::string>& causes() const { return causes_; }

  // Adds `cause` (and its own causes) at the end of the chain.
  Error& caused_by(const Error& cause);

  // The message; then, when there are causes, an empty line, "Caused by:" and
  // one line per cause: four spaces before a single cause, otherwise the index
  // right-aligned in five characters and ": ".
  std::string diagnostic() const;

  // The message, then ": " and each cause, nearest first: one line, for a
  // console line of its own.
  std::string one_line() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

template <class T, class E = Error>
using Result = std::expected<T, E>;

using std::unexpected;

// Shorthand for `std::unexpected(Error(...))`.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(std::string message, Error cause) {
  return std::unexpected(Error(std::move(message), std::move(cause)));
}

}  // namespace base
