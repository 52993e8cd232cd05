#include "mux/byte_stream.h"

namespace quorvane::mux {
namespace {

std::string formatEndpoint(const asio::ip::tcp::socket& socket) {
  std::error_code ec;
  asio::ip::tcp::endpoint ep = socket.remote_endpoint(ec);
  if (ec) return {};
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// `Io` is what reads and writes (a socket or a TLS stream); `lowest()` reaches the socket.
template <typename Io>
class IoByteStream final : public ByteStream {
 public:
  template <typename... Args>
  explicit IoByteStream(std::string remote, Args&&... args)
      : io_(std::forward<Args>(args)...), remote_(std::move(remote)) {}

  asio::any_io_executor executor() override { return deref(io_).get_executor(); }

  asio::awaitable<IoOutcome> readSome(asio::mutable_buffer into) override {
    auto [ec, n] = co_await deref(io_).async_read_some(into, kNoThrow);
    co_return IoOutcome{ec, n};
  }

  asio::awaitable<IoOutcome> writeAll(std::span<const asio::const_buffer> buffers) override {
    auto [ec, n] = co_await asio::async_write(deref(io_), buffers, kNoThrow);
    co_return IoOutcome{ec, n};
  }

  void close() override {
    std::error_code ignored;
    auto& socket = deref(io_).lowest_layer();
    socket.shutdown(asio::socket_base::shutdown_both, ignored);
    socket.close(ignored);
  }

  std::string remoteAddress() const override { return remote_; }

 private:
  template <typename T>
  static T& deref(T& t) { return t; }
  template <typename T>
  static T& deref(std::unique_ptr<T>& t) { return *t; }

  Io io_;
  std::string remote_;
};

}  // namespace

std::unique_ptr<ByteStream> makeTcpStream(asio::ip::tcp::socket socket) {
  std::error_code ignored;
  // Small request/response traffic otherwise stalls on delayed acknowledgements.
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  std::string remote = formatEndpoint(socket);
  return std::make_unique<IoByteStream<asio::ip::tcp::socket>>(std::move(remote), std::move(socket));
}

std::unique_ptr<ByteStream> makeTlsStream(
    std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> stream) {
  std::error_code ignored;
  stream->lowest_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
  // One connection carries every stream: keep its record buffers rather than freeing and
  // allocating them around every record.
  SSL_clear_mode(stream->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  std::string remote = formatEndpoint(stream->next_layer());
  using Tls = std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>>;
  return std::make_unique<IoByteStream<Tls>>(std::move(remote), std::move(stream));
}

#if defined(ASIO_HAS_LOCAL_SOCKETS)
std::unique_ptr<ByteStream> makeLocalStream(asio::local::stream_protocol::socket socket) {
  using Local = asio::local::stream_protocol::socket;
  return std::make_unique<IoByteStream<Local>>(std::string(), std::move(socket));
}
#endif

}  // namespace quorvane::mux
