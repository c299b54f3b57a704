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

// The runtime's own executor under `executor`, without the strand (and task
// state) of the task that handed it over. Components are built on it and
// make their own strands: one nested in a caller's strand would serialise
// the component with that caller.
Executor plain_executor(const Executor& executor);

}  // namespace base::async
