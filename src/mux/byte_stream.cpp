/*
 * Adapts an asio TCP socket, a local stream socket or a finished TLS connection to the ByteStream
 * interface the multiplexer reads and writes. One template serves both plain socket kinds, while
 * the TLS wrapper forwards each call to its TlsConnection. The factories read the peer address
 * once, before the connection is moved into the wrapper, and remoteAddress() later returns that
 * stored text.
 */
#include "mux/byte_stream.h"

#include "net/whole_writes.h"

namespace quorvane::mux {
namespace {

std::string formatEndpoint(const asio::ip::tcp::socket& socket) {
  std::error_code ec;
  asio::ip::tcp::endpoint ep = socket.remote_endpoint(ec);
  // An unconnected socket or a failed lookup yields an empty address rather than an error.
  if (ec) return {};
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

template <typename Socket>
class SocketByteStream final : public ByteStream {
 public:
  SocketByteStream(std::string remote, Socket socket)
      : socket_(std::move(socket)), remote_(std::move(remote)) {}

  asio::any_io_executor executor() override { return socket_.get_executor(); }

  asio::awaitable<IoOutcome> readSome(asio::mutable_buffer into) override {
    // kNoThrow turns a failure, including asio::error::eof, into the returned code instead of an
    // exception. `n` is what was read before that.
    auto [ec, n] = co_await socket_.async_read_some(into, kNoThrow);
    co_return IoOutcome{ec, n};
  }

  asio::awaitable<IoOutcome> writeAll(std::span<const asio::const_buffer> buffers) override {
    // The completion condition from net::WholeWrites decides when the write is done. `n` counts
    // the bytes written, even when `ec` reports a failure part-way.
    auto [ec, n] = co_await asio::async_write(socket_, buffers, net::WholeWrites(), kNoThrow);
    co_return IoOutcome{ec, n};
  }

  void close() override {
    std::error_code ignored;
    // Errors are ignored on purpose, so a second close on an already closed socket does nothing
    // visible.
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    socket_.close(ignored);
  }

  std::string remoteAddress() const override { return remote_; }

 private:
  Socket socket_;
  std::string remote_;
};

class TlsByteStream final : public ByteStream {
 public:
  TlsByteStream(std::string remote, std::unique_ptr<net::TlsConnection> connection)
      : connection_(std::move(connection)), remote_(std::move(remote)) {}

  // The executor of the TCP socket under the TLS layer, so the session runs on the same thread as
  // the connection.
  asio::any_io_executor executor() override { return connection_->socket().get_executor(); }

  asio::awaitable<IoOutcome> readSome(asio::mutable_buffer into) override {
    co_return co_await connection_->readSome(into);
  }

  asio::awaitable<IoOutcome> writeAll(std::span<const asio::const_buffer> buffers) override {
    co_return co_await connection_->writeAll(buffers);
  }

  // Whether a second close is harmless rests on TlsConnection::close.
  void close() override { connection_->close(); }

  std::string remoteAddress() const override { return remote_; }

 private:
  std::unique_ptr<net::TlsConnection> connection_;
  std::string remote_;
};

}  // namespace

std::unique_ptr<ByteStream> makeTcpStream(asio::ip::tcp::socket socket) {
  std::error_code ignored;
  // Small request/response traffic otherwise stalls on delayed acknowledgements.
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  // Read before the socket is moved into the stream, while `socket` is still usable.
  std::string remote = formatEndpoint(socket);
  using Tcp = asio::ip::tcp::socket;
  return std::make_unique<SocketByteStream<Tcp>>(std::move(remote), std::move(socket));
}

std::unique_ptr<ByteStream> makeTlsStream(std::unique_ptr<net::TlsConnection> connection) {
  // Taken from the socket under TLS before `connection` is moved into the stream.
  std::string remote = formatEndpoint(connection->socket());
  return std::make_unique<TlsByteStream>(std::move(remote), std::move(connection));
}

#if defined(ASIO_HAS_LOCAL_SOCKETS)
std::unique_ptr<ByteStream> makeLocalStream(asio::local::stream_protocol::socket socket) {
  using Local = asio::local::stream_protocol::socket;
  // A local socket has no host and port, so remoteAddress() returns an empty text.
  return std::make_unique<SocketByteStream<Local>>(std::string(), std::move(socket));
}
#endif

}  // namespace quorvane::mux
