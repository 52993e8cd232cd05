#include "tunnel/forward.h"

#include <memory>
#include <vector>

#include "net/tcp_connect.h"

namespace quorvane::tunnel {
namespace {

using mux::kNoThrow;

// Copy buffers are lent only while bytes are in flight, so an idle connection holds none.
// Everything runs on the one network thread, so the pool needs no lock.
constexpr std::size_t kCopyBufferSize = 64 * 1024;

class BufferPool {
 public:
  std::unique_ptr<char[]> take() {
    if (free_.empty()) return std::make_unique<char[]>(kCopyBufferSize);
    std::unique_ptr<char[]> b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void give(std::unique_ptr<char[]> b) {
    // Keep enough for bursts of busy connections, then let the rest go.
    if (free_.size() < kMaxIdle) free_.push_back(std::move(b));
  }

 private:
  static constexpr std::size_t kMaxIdle = 64;
  std::vector<std::unique_ptr<char[]>> free_;
};

thread_local BufferPool pool;

class BufferLease {
 public:
  BufferLease() : data_(pool.take()) {}
  ~BufferLease() { pool.give(std::move(data_)); }
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;
  char* data() { return data_.get(); }

 private:
  std::unique_ptr<char[]> data_;
};

// One stream joined to one local connection; shared by its two copy directions.
struct Join {
  std::shared_ptr<mux::MuxStream> stream;
  asio::ip::tcp::socket local;
  bool ended = false;
};

// The first direction to end closes both: local first, so the service sees the end before the
// visitor's side is told; closing them is also what stops the other direction.
asio::awaitable<void> endJoin(const std::shared_ptr<Join>& join) {
  if (join->ended) co_return;
  join->ended = true;
  std::error_code ignored;
  join->local.close(ignored);
  co_await join->stream->close();
}

asio::awaitable<void> copyStreamToLocal(std::shared_ptr<Join> join) {
  while (!join->ended) {
    co_await join->stream->waitReadable();
    BufferLease buffer;
    mux::IoResult r = co_await join->stream->read(asio::buffer(buffer.data(), kCopyBufferSize));
    if (r.count > 0) {
      auto [ec, n] = co_await asio::async_write(join->local, asio::buffer(buffer.data(), r.count),
                                                kNoThrow);
      if (ec) break;
    }
    if (!r.ok()) break;
  }
  co_await endJoin(join);
}

asio::awaitable<void> copyLocalToStream(std::shared_ptr<Join> join) {
  while (!join->ended) {
    auto [wec] = co_await join->local.async_wait(asio::socket_base::wait_read, kNoThrow);
    if (wec) break;
    BufferLease buffer;
    std::error_code ec;
    std::size_t n = join->local.read_some(asio::buffer(buffer.data(), kCopyBufferSize), ec);
    if (ec == asio::error::would_block) continue;
    if (ec) break;  // end of data included
    mux::IoResult w = co_await join->stream->write(asio::buffer(buffer.data(), n));
    if (!w.ok()) break;
  }
  co_await endJoin(join);
}

}  // namespace

asio::awaitable<void> acceptLoop(std::shared_ptr<mux::MuxSession> session, int localPort,
                                 AcceptDone done) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    base::Result<std::shared_ptr<mux::MuxStream>> stream = co_await session->acceptStream();
    if (!stream) {
      done(base::Error::wrap("tunnel closed", stream.error()));
      co_return;
    }
    asio::co_spawn(ex, handleStream(std::move(*stream), localPort), asio::detached);
  }
}

asio::awaitable<void> handleStream(std::shared_ptr<mux::MuxStream> stream, int localPort) {
  base::Result<asio::ip::tcp::socket> local =
      co_await net::tcpConnect("localhost", std::to_string(localPort));
  if (!local) {
    co_await stream->close();
    co_return;
  }
  std::error_code ignored;
  // Reads happen only after the socket reported readable; never block the network thread.
  local->non_blocking(true, ignored);
  auto join = std::make_shared<Join>(Join{std::move(stream), std::move(*local)});
  asio::co_spawn(co_await asio::this_coro::executor, copyStreamToLocal(join), asio::detached);
  co_await copyLocalToStream(join);
}

}  // namespace quorvane::tunnel
