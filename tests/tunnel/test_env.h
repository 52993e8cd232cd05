#pragma once
// The engine tests' fixtures: the shared environment fixtures, and a bounded run of a coroutine
// on a private io_context.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include <asio.hpp>

#include "support/test_env.h"

namespace quorvane::tunnel::testing {

using quorvane::testing::ScopedEnv;
using quorvane::testing::TempHome;

// Runs `task` to completion on a private io_context; fails the test instead of hanging.
template <typename T>
T runAsync(asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    result = std::move(value);
    io.stop();  // helpers such as keep-alive timers may still be pending
  });
  io.run_for(limit);
  if (!result) ADD_FAILURE() << "task did not finish within " << limit.count() << " ms";
  return result ? std::move(*result) : T{};
}

}  // namespace quorvane::tunnel::testing
