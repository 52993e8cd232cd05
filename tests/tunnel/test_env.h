#pragma once
// The engine tests' fixtures: the shared environment fixtures, and a bounded run of a coroutine
// on a private io_context.
#include <chrono>

#include <asio.hpp>

#include "support/run_async.h"
#include "support/test_env.h"

namespace quorvane::tunnel::testing {

using quorvane::testing::ScopedEnv;
using quorvane::testing::TempHome;

// Runs `task` to completion on a private io_context; fails the test instead of hanging.
template <typename T>
T runAsync(asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  asio::io_context io;
  return quorvane::testing::runAsync(io, std::move(task), limit);
}

}  // namespace quorvane::tunnel::testing
