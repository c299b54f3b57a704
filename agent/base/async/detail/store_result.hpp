#pragma once
// Turns an `Awaitable<T>` into an `Awaitable<void>` that leaves its value in a
// slot owned by the caller, so the non-template machinery (spawning, racing a
// timer, blocking on a root) only deals with `Awaitable<void>`.

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/async/awaitable.hpp"

namespace base::async::detail {

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// `out` must outlive the returned coroutine.
template <class T>
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited by the owner of `out`
Awaitable<void> store_result(Awaitable<T> op, std::optional<Stored<T>>& out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    out.emplace();
  } else {
    out.emplace(co_await std::move(op));
  }
}

}  // namespace base::async::detail
