#include "server/splice.h"

#include <tuple>

#include <asio/experimental/awaitable_operators.hpp>

#include "mux/byte_stream.h"

namespace quorvane::server {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using mux::kNoThrow;

tcp::socket& lowest(tcp::socket& s) { return s; }
tcp::socket& lowest(TlsSocket& s) { return s.next_layer(); }

// Plain sockets wait for readiness so an idle connection borrows no buffer. A TLS stream may
// hold decrypted or undecoded bytes that the socket's readiness does not show, so it reads
// straight away, into a buffer of one TLS record at most.
asio::awaitable<std::error_code> waitReadable(tcp::socket& s) {
  auto [ec] = co_await s.async_wait(tcp::socket::wait_read, kNoThrow);
  co_return ec;
}
asio::awaitable<std::error_code> waitReadable(TlsSocket&) { co_return std::error_code(); }

void closeSocket(tcp::socket& s) {
  std::error_code ignored;
  s.shutdown(tcp::socket::shutdown_both, ignored);
  s.close(ignored);
}

// After the stream's end: let the visitor see the end of the response too.
void endSending(tcp::socket& s) {
  std::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}
void endSending(TlsSocket& s) {
  // A TLS close_notify would need a round trip we do not wait for; a TCP half-close tells the
  // visitor no more bytes come, and HTTP framing makes truncation detectable where it matters.
  endSending(s.next_layer());
}

template <typename Socket>
asio::awaitable<void> socketToStream(Socket& socket, mux::MuxStream& stream, BufferPool& pool,
                                     bool& failed) {
  while (true) {
    if (std::error_code ec = co_await waitReadable(socket)) {
      failed = true;
      break;
    }
    BufferPool::Lease lease = pool.take();
    auto [ec, n] = co_await socket.async_read_some(lease.buffer(), kNoThrow);
    if (n > 0) {
      mux::IoResult w = co_await stream.write(asio::const_buffer(lease.data(), n));
      if (!w.ok()) {
        failed = true;
        break;
      }
    }
    if (ec) {
      failed = ec != asio::error::eof && ec != asio::ssl::error::stream_truncated;
      break;
    }
  }
  (void)co_await stream.close();
}

// Ends the visitor's connection the way the stream ended: a half-close after its end, a close
// after a failure, which also ends the other direction's wait.
template <typename Socket>
void finishSending(Socket& socket, bool failed) {
  if (failed) closeSocket(lowest(socket));
  else endSending(socket);
}

// Whether the stream ended by failing rather than at its end; it has nothing buffered.
asio::awaitable<bool> endedByFailure(mux::MuxStream& stream) {
  mux::IoResult r = co_await stream.read(asio::mutable_buffer());
  co_return !r.ok() && r.status.error().kind() != base::ErrorKind::EndOfStream;
}

// A plain socket takes the stream's bytes in place: a non-blocking send straight from the
// receive buffer, so forwarded bytes are not copied on their way out.
asio::awaitable<void> streamToSocket(tcp::socket& socket, mux::MuxStream& stream, BufferPool&,
                                     bool& failed) {
  std::error_code ec;
  socket.non_blocking(true, ec);
  while (!ec) {
    co_await stream.waitReadable();
    if (stream.buffered() == 0) {
      failed = co_await endedByFailure(stream);
      break;
    }
    const std::size_t n = socket.write_some(stream.peek(), ec);
    if (ec == asio::error::would_block) {
      std::tie(ec) = co_await socket.async_wait(tcp::socket::wait_write, kNoThrow);
      continue;
    }
    if (!ec && !co_await stream.consume(n)) failed = true;
    if (failed) break;
  }
  failed = failed || ec;
  finishSending(socket, failed);
}

template <typename Socket>
asio::awaitable<void> streamToSocket(Socket& socket, mux::MuxStream& stream, BufferPool& pool,
                                     bool& failed) {
  while (true) {
    co_await stream.waitReadable();
    BufferPool::Lease lease = pool.take();
    mux::IoResult r = co_await stream.read(lease.buffer());
    if (r.count > 0) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(lease.data(), r.count), kNoThrow);
      if (ec) {
        failed = true;
        break;
      }
    }
    if (!r.ok()) {
      failed = r.status.error().kind() != base::ErrorKind::EndOfStream;
      break;
    }
  }
  finishSending(socket, failed);
}

template <typename Socket>
asio::awaitable<void> spliceImpl(Socket& socket, std::shared_ptr<mux::MuxStream> stream,
                                 BufferPool& pool) {
  bool upFailed = false;
  bool downFailed = false;
  // Each direction ends on its own; a failure of one closes the socket, which ends the other.
  co_await (socketToStream(socket, *stream, pool, upFailed) &&
            streamToSocket(socket, *stream, pool, downFailed));
  closeSocket(lowest(socket));
}

}  // namespace

BufferPool::Lease BufferPool::take() {
  if (idle_.empty()) return Lease(*this, std::make_unique<char[]>(size_));
  std::unique_ptr<char[]> buf = std::move(idle_.back());
  idle_.pop_back();
  return Lease(*this, std::move(buf));
}

void BufferPool::give(std::unique_ptr<char[]> buf) {
  if (buf && idle_.size() < kMaxIdle) idle_.push_back(std::move(buf));
}

asio::awaitable<void> splice(tcp::socket& socket, std::shared_ptr<mux::MuxStream> stream,
                             BufferPool& pool) {
  return spliceImpl(socket, std::move(stream), pool);
}

asio::awaitable<void> splice(TlsSocket& socket, std::shared_ptr<mux::MuxStream> stream,
                             BufferPool& pool) {
  return spliceImpl(socket, std::move(stream), pool);
}

}  // namespace quorvane::server
