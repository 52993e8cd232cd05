#pragma once
// The byte connection a MuxSession runs over, with the session's error vocabulary for it.
// Implementations: a plain TCP socket, a TLS stream over TCP, and (in tests) an in-memory pipe.
// Every method is called on the network thread that runs the stream's executor.
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "net/tls_connection.h"

namespace quorvane::mux {

inline constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

using IoOutcome = std::pair<std::error_code, std::size_t>;

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  virtual asio::any_io_executor executor() = 0;
  // Reads at least one byte into `into`; asio::error::eof at the end of the connection.
  virtual asio::awaitable<IoOutcome> readSome(asio::mutable_buffer into) = 0;
  // Writes every byte of the buffers, in order, as one gathered write.
  virtual asio::awaitable<IoOutcome> writeAll(std::span<const asio::const_buffer> buffers) = 0;
  // Ends the connection; pending reads and writes complete with an error. Idempotent.
  virtual void close() = 0;
  // The peer's address as "host:port", empty when the connection has none.
  virtual std::string remoteAddress() const = 0;
};

std::unique_ptr<ByteStream> makeTcpStream(asio::ip::tcp::socket socket);
// The TLS handshake must already be done.
std::unique_ptr<ByteStream> makeTlsStream(std::unique_ptr<net::TlsConnection> connection);
#if defined(ASIO_HAS_LOCAL_SOCKETS)
// A connected local socket, e.g. one end of a socket pair; it has no remote address.
std::unique_ptr<ByteStream> makeLocalStream(asio::local::stream_protocol::socket socket);
#endif

}  // namespace quorvane::mux
