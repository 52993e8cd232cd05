#pragma once
// A time limit for one asynchronous step: the step races a timer and is cancelled when the timer
// wins. The step must not throw and must honour cancellation (socket and TLS operations do).
#include <chrono>
#include <string>
#include <utility>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "base/error.h"

namespace quorvane::net {

template <typename T>
asio::awaitable<base::Result<T>> withDeadline(asio::awaitable<base::Result<T>> step,
                                              std::chrono::milliseconds limit,
                                              std::string timeoutMessage) {
  using namespace asio::experimental::awaitable_operators;
  if (limit <= std::chrono::milliseconds::zero()) co_return co_await std::move(step);
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Wrapped so that the timer's own cancellation, when the step wins, is not an exception.
  auto expire = [](asio::steady_timer& t) -> asio::awaitable<void> {
    co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  };
  auto outcome = co_await (std::move(step) || expire(timer));
  if (outcome.index() == 1) co_return base::Error(std::move(timeoutMessage), base::ErrorKind::Timeout);
  co_return std::get<0>(std::move(outcome));
}

}  // namespace quorvane::net
