#pragma once
// A time limit for one asynchronous step: the step races a timer and is cancelled when the timer
// wins. The step must not throw and must honour cancellation (socket and TLS operations do).
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "base/error.h"

namespace quorvane::net {

// `step`'s outcome, or none when `limit` passes first; the step is then cancelled.
template <typename T>
asio::awaitable<std::optional<T>> beforeDeadline(asio::awaitable<T> step,
                                                 std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Wrapped so that the timer's own cancellation, when the step wins, is not an exception.
  auto expire = [](asio::steady_timer& t) -> asio::awaitable<void> {
    co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  };
  auto outcome = co_await (std::move(step) || expire(timer));
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(outcome));
}

// The same for a step with a result: the time-out is an error with `timeoutMessage`. A zero or
// negative limit means none.
template <typename T>
asio::awaitable<base::Result<T>> withDeadline(asio::awaitable<base::Result<T>> step,
                                              std::chrono::milliseconds limit,
                                              std::string timeoutMessage) {
  if (limit <= std::chrono::milliseconds::zero()) co_return co_await std::move(step);
  std::optional<base::Result<T>> outcome = co_await beforeDeadline(std::move(step), limit);
  if (!outcome) co_return base::Error(std::move(timeoutMessage), base::ErrorKind::Timeout);
  co_return std::move(*outcome);
}

}  // namespace quorvane::net
