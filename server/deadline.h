#pragma once
// A time limit for a phase a peer could stall forever; single steps use net::beforeDeadline.
#include <chrono>
#include <memory>

#include <asio.hpp>

namespace quorvane::server {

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
