#pragma once
// Time limits for steps a peer could stall forever.
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "mux/byte_stream.h"

namespace quorvane::server {

// `op` or, when `limit` passes first, none; `op` is then cancelled. `op` must not throw.
template <typename T>
asio::awaitable<std::optional<T>> withDeadline(asio::awaitable<T> op,
                                               std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto winner = co_await (std::move(op) || timer.async_wait(mux::kNoThrow));
  if (winner.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(winner));
}

// Closes `socket` unless cancelled (by destruction) before `limit`: bounds a whole phase made of
// several reads without a timer per read.
class SocketWatchdog {
 public:
  SocketWatchdog(asio::ip::tcp::socket& socket, std::chrono::milliseconds limit)
      : timer_(socket.get_executor(), limit) {
    timer_.async_wait([&socket, state = state_](std::error_code ec) {
      // Once cancelled the socket may be gone: the flag covers an expiry already queued.
      if (ec || state->cancelled) return;
      std::error_code ignored;
      socket.close(ignored);
    });
  }
  SocketWatchdog(const SocketWatchdog&) = delete;
  SocketWatchdog& operator=(const SocketWatchdog&) = delete;
  ~SocketWatchdog() {
    state_->cancelled = true;
    timer_.cancel();
  }

 private:
  struct State {
    bool cancelled = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  asio::steady_timer timer_;
};

}  // namespace quorvane::server
