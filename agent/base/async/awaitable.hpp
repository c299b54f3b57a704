#pragma once
// The two names every asynchronous function of the agent is written with.
//
// A coroutine returns `Awaitable<T>` and runs on an `Executor` (a strand of the
// runtime's io_context when spawned through `spawn`). Only these two Asio
// headers are needed to write or call one; the heavy parts of Asio stay in the
// library's own sources.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace base::async {

template <class T = void>
using Awaitable = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;

}  // namespace base::async
