#include "tunnel/forward.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "net/tcp_connect.h"

namespace quorvane::tunnel {
namespace {

using mux::kNoThrow;

// Copy buffers are lent only while bytes are in flight, so an idle connection holds none. Each
// read gets a buffer sized by the bytes ready: thousands of small answers in flight at once must
// not each pin a full-size buffer, nor leave the heap at that peak afterwards. Full-size buffers,
// which bulk copying takes and returns on every read, come from a small pool. Everything runs on
// the one network thread, so the pool needs no lock.
constexpr std::size_t kCopyBufferSize = 256 * 1024;
// From here on a read takes a full-size buffer from the pool.
constexpr std::size_t kPooledFrom = 16 * 1024;
// Reads from a stream take at most this much: the window update for the first half of the
// receive window then goes out while the second half is still arriving. Reads from the local
// service use the whole buffer, for fewer and larger frames.
constexpr std::size_t kStreamReadSize = 64 * 1024;

class BufferPool {
 public:
  std::unique_ptr<char[]> take() {
    if (free_.empty()) return std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
    std::unique_ptr<char[]> b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void give(std::unique_ptr<char[]> b) {
    // A few spares serve the busy connections in turn; the rest go back to the heap.
    if (free_.size() < kMaxIdle) free_.push_back(std::move(b));
  }

 private:
  static constexpr std::size_t kMaxIdle = 8;
  std::vector<std::unique_ptr<char[]>> free_;
};

thread_local BufferPool pool;

class CopyBuffer {
 public:
  // `ready`: the bytes waiting to be read, as far as known; `most`: the largest read wanted.
  CopyBuffer(std::size_t ready, std::size_t most)
      : pooled_(ready >= kPooledFrom),
        size_(pooled_ ? most : std::max<std::size_t>(ready, 1)),
        data_(pooled_ ? pool.take() : std::make_unique_for_overwrite<char[]>(size_)) {}
  ~CopyBuffer() {
    if (pooled_) pool.give(std::move(data_));
  }
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;
  asio::mutable_buffer buffer() { return {data_.get(), size_}; }
  char* data() { return data_.get(); }

 private:
  bool pooled_;
  std::size_t size_;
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
    CopyBuffer buffer(join->stream->buffered(), kStreamReadSize);
    mux::IoResult r = co_await join->stream->read(buffer.buffer());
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
  // After a read that filled a full-size buffer more is most likely waiting: read again at once
  // rather than ask the reactor and the socket first.
  bool more = false;
  while (!join->ended) {
    if (!more) {
      auto [wec] = co_await join->local.async_wait(asio::socket_base::wait_read, kNoThrow);
      if (wec) break;
    }
    std::error_code ec;
    CopyBuffer buffer(more ? kCopyBufferSize : join->local.available(ec), kCopyBufferSize);
    std::size_t n = join->local.read_some(buffer.buffer(), ec);
    more = n == kCopyBufferSize;
    if (ec == asio::error::would_block) continue;
    if (ec) break;  // end of data included
    mux::IoResult w = co_await join->stream->write(asio::buffer(buffer.data(), n));
    if (!w.ok()) break;
  }
  co_await endJoin(join);
}

}  // namespace

asio::awaitable<base::Result<asio::ip::tcp::socket>> LocalService::connect() {
  constexpr const char* kHost = "localhost";
  constexpr auto kKeepAddresses = std::chrono::seconds(1);
  if (!addresses_.empty() && std::chrono::steady_clock::now() - resolvedAt_ < kKeepAddresses) {
    base::Result<asio::ip::tcp::socket> socket = co_await net::connectFirst(addresses_, kHost, port_);
    if (socket) co_return socket;
  }
  base::Result<std::vector<asio::ip::tcp::endpoint>> fresh = co_await net::resolveTcp(kHost, port_);
  if (!fresh) co_return fresh.error();
  addresses_ = *fresh;
  resolvedAt_ = std::chrono::steady_clock::now();
  co_return co_await net::connectFirst(std::move(*fresh), kHost, port_);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<mux::MuxSession> session, int localPort,
                                 AcceptDone done) {
  auto ex = co_await asio::this_coro::executor;
  auto local = std::make_shared<LocalService>(localPort);
  for (;;) {
    base::Result<std::shared_ptr<mux::MuxStream>> stream = co_await session->acceptStream();
    if (!stream) {
      done(base::Error::wrap("tunnel closed", stream.error()));
      co_return;
    }
    asio::co_spawn(ex, handleStream(std::move(*stream), local), asio::detached);
  }
}

asio::awaitable<void> handleStream(std::shared_ptr<mux::MuxStream> stream,
                                   std::shared_ptr<LocalService> service) {
  base::Result<asio::ip::tcp::socket> local = co_await service->connect();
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
