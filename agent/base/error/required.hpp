#pragma once
// Members a struct of dependencies cannot do without. Neither wrapper has a
// default, so that a struct that leaves one out does not compile (neither
// `Deps{}` nor `Deps{.other = x}`), and neither holds a null; both stay
// copyable and assignable, unlike a reference member:
//
//   struct Deps {
//     base::Ref<RandomSource> random;                // lent, outlives the user
//     base::Required<std::function<void()>> stop;    // must be present
//     std::function<void()> on_idle = {};            // empty: nothing to do
//   };

#include <concepts>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <type_traits>
#include <utility>

namespace base {

// A required object lent by reference; it must outlive the holder.
template <class T>
class Ref {
 public:
  // Implicit both ways: `.random = random` in, a `T&` wherever one is asked
  // for out.
  Ref(T& object) : object_(std::addressof(object)) {}
  // Never from a temporary, which would be gone before its first use.
  Ref(const T&&) = delete;

  T& operator*() const { return *object_; }
  T* operator->() const { return object_; }
  operator T&() const { return *object_; }

 private:
  T* object_;
};

namespace detail {

template <class T>
concept Testable = requires(const T& value) { static_cast<bool>(value); };

[[noreturn]] inline void required_but_empty() {
  std::fputs("fatal: a required dependency was given empty\n", stderr);
  std::abort();
}

}  // namespace detail

// A required value the holder owns: a function that must be present, a
// pointer that must not be null, an executor that must be set. Built only
// from a value (never from `{}` or `nullptr`); one that tests empty (an empty
// function, a null pointer) ends the process, as its first use would have
// failed anyway, later and further from the cause. Moved from, it is as
// empty as the value moved from it.
template <class T>
class Required {
 public:
  template <class U>
    requires(std::constructible_from<T, U &&> && !std::same_as<std::remove_cvref_t<U>, Required> &&
             !std::same_as<std::remove_cvref_t<U>, std::nullptr_t>)
  Required(U&& value) : value_(std::forward<U>(value)) {
    if constexpr (detail::Testable<T>) {
      if (!static_cast<bool>(value_)) detail::required_but_empty();
    }
  }

  const T& get() const& { return value_; }
  T&& get() && { return std::move(value_); }
  operator const T&() const { return value_; }

  // A required function is called as the function.
  template <class... Args>
    requires std::invocable<const T&, Args...>
  decltype(auto) operator()(Args&&... args) const {
    return value_(std::forward<Args>(args)...);
  }

  // A required pointer dereferences as the pointer.
  decltype(auto) operator*() const
    requires requires(const T& p) { *p; }
  {
    return *value_;
  }
  auto operator->() const
    requires requires(const T& p) { p.operator->(); }
  {
    return value_.operator->();
  }

 private:
  T value_;
};

}  // namespace base
