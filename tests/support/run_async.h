/*
 * Drives one coroutine on the caller's io_context from the test thread, in slices of at most 50
 * ms, until its completion handler runs or `limit` passes, then returns its value or rethrows its
 * exception.
 */
#pragma once
// Runs one coroutine on a test's io_context until it finishes, failing the test instead of
// hanging when it does not finish within `limit`.
#include <chrono>
#include <exception>
#include <optional>

#include <asio.hpp>
#include <gtest/gtest.h>

namespace quorvane::testing {

template <typename T>
T runAsync(asio::io_context& io, asio::awaitable<T> work,
           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::optional<T> value;
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) value.emplace(std::move(v));
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    // run_one_for leaves the context stopped once it runs out of work; restart lets the next slice
    // run handlers again.
    io.restart();
    io.run_one_for(std::chrono::milliseconds(50));
  }
  if (!done) {
    ADD_FAILURE() << "async test did not finish within " << limit.count() << " ms";
    // Thrown after the failure is recorded, so the caller never reads the empty value.
    throw std::runtime_error("async timeout");
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*value);
}

inline void runAsync(asio::io_context& io, asio::awaitable<void> work,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // The template's completion handler takes a value, so a void coroutine is wrapped to yield true.
  auto wrapped = [](asio::awaitable<void> w) -> asio::awaitable<bool> {
    co_await std::move(w);
    co_return true;
  };
  (void)runAsync<bool>(io, wrapped(std::move(work)), limit);
}

}  // namespace quorvane::testing
