#pragma once
// A text that must never be shown: a password, a one-time code, a session or
// identity token, a key.
//
//   base::Secret password = read_password();        // any text converts to it
//   send(password.expose());                        // the one explicit way out
//   MG_DEBUG("login with {}", password);            // "login with redacted"
//
// Every text form prints "redacted": the diagnostic form
// (base/codec/diagnostic.hpp), fmt's "{}" and so every log line and log
// field. fmt refuses a Secret with any format spec ("{:>8}", "{:s}") at
// compile time, and the log's `quoted()` refuses it, so there is no other way
// to print one. The JSON codec and the pipe's binary encoding read and write
// it exactly like a std::string: the wire does not change.
//
// `expose()` is for the places that must send or store the text itself (a
// request body, a header, the database); keep its result out of log calls.
//
// The text is wiped from memory when the value ends or is replaced (also the
// short texts kept inside the object itself). Copies made through `expose()`
// are the caller's to wipe (`wipe_bytes`).

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace base {

// Overwrites `size` bytes at `data` with zeros in a way the compiler keeps.
void wipe_bytes(void* data, std::size_t size) noexcept;
// The whole buffer of `text` (its capacity, not only its length), then
// empties it.
void wipe_string(std::string& text) noexcept;

class Secret {
 public:
  static constexpr std::string_view kRedacted = "redacted";

  Secret() = default;
  // Implicit on purpose: a text may become a secret anywhere; only the way
  // back is spelt out.
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, Secret> && std::constructible_from<std::string, T &&>)
  Secret(T&& text) : text_(std::forward<T>(text)) {}  // NOLINT(google-explicit-constructor)

  Secret(const Secret& other) : text_(other.text_) {}
  // A short text is copied, not taken, by the move: the source's copy is
  // wiped when the source ends.
  Secret(Secret&& other) noexcept : text_(std::move(other.text_)) {}
  Secret& operator=(const Secret& other) {
    if (this != &other) {
      wipe_string(text_);
      text_ = other.text_;
    }
    return *this;
  }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      wipe_string(text_);
      text_ = std::move(other.text_);
    }
    return *this;
  }
  ~Secret() { wipe_string(text_); }

  const std::string& expose() const& noexcept { return text_; }
  // The text moved out, for a hand-over that ends this value's use.
  std::string expose() && noexcept { return std::move(text_); }

  bool empty() const noexcept { return text_.empty(); }

  friend bool operator==(const Secret&, const Secret&) = default;

 private:
  std::string text_;
};

}  // namespace base

template <>
struct fmt::formatter<base::Secret> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    const auto* it = ctx.begin();
    // In a checked format string this is a compile error.
    if (it != ctx.end() && *it != '}') ctx.on_error("a secret prints only as \"redacted\": give it no format spec");
    return it;
  }
  fmt::format_context::iterator format(const base::Secret& secret, fmt::format_context& ctx) const;
};
