#pragma once
// The one thread that runs the multiplexer, the accept loop and every forwarded stream. Owned by
// the Tunnel; other threads hand it work through co_spawn(..., use_future) and wait.
#include <thread>

#include <asio.hpp>

namespace quorvane::tunnel {

class NetworkThread {
 public:
  NetworkThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~NetworkThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  NetworkThread(const NetworkThread&) = delete;
  NetworkThread& operator=(const NetworkThread&) = delete;

  asio::io_context& io() { return io_; }

  // Runs `task` on the network thread and waits for its result.
  template <typename T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace quorvane::tunnel
