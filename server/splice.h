#pragma once
// Joins a public connection to a multiplexed stream: bytes flow both ways until both directions
// have ended. An idle plain-TCP connection holds no copy buffer: each direction waits for
// readiness first and borrows a buffer from the pool only while it moves bytes.
#include <cstddef>
#include <memory>
#include <vector>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include "mux/mux_stream.h"

namespace quorvane::server {

// Reusable copy buffers. Single-threaded: lives on the network thread.
class BufferPool {
 public:
  static constexpr std::size_t kMaxIdle = 256;
  explicit BufferPool(std::size_t bufferSize) : size_(bufferSize) {}

  class Lease {
   public:
    Lease(BufferPool& pool, std::unique_ptr<char[]> buf) : pool_(pool), buf_(std::move(buf)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { pool_.give(std::move(buf_)); }
    asio::mutable_buffer buffer() { return {buf_.get(), pool_.size_}; }
    char* data() { return buf_.get(); }

   private:
    BufferPool& pool_;
    std::unique_ptr<char[]> buf_;
  };

  Lease take();

 private:
  void give(std::unique_ptr<char[]> buf);
  std::size_t size_;
  std::vector<std::unique_ptr<char[]>> idle_;
};

using TlsSocket = asio::ssl::stream<asio::ip::tcp::socket>;

// Each returns when the connection is finished; the socket is closed and the stream closed.
asio::awaitable<void> splice(asio::ip::tcp::socket& socket, std::shared_ptr<mux::MuxStream> stream,
                             BufferPool& pool);
asio::awaitable<void> splice(TlsSocket& socket, std::shared_ptr<mux::MuxStream> stream,
                             BufferPool& pool);

}  // namespace quorvane::server
