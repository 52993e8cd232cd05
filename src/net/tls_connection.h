#pragma once
// A TLS connection without a memory-BIO pair and its copies: OpenSSL reads the socket's
// descriptor itself, a whole burst of records per read, and the records of one write call are
// collected and handed to the kernel together (256 KiB at a time) rather than one by one. The socket is non-blocking; a read that would
// block waits for readiness on the socket's executor. One reader and one writer may be active at
// once, both on the executor's thread.
#include <openssl/ssl.h>

#include <cstddef>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include <asio.hpp>

namespace quorvane::net {

using TlsOutcome = std::pair<std::error_code, std::size_t>;

class TlsConnection {
 public:
  enum class Role { Client, Server };

  // Holds its own reference to `ctx`, so the context may go.
  TlsConnection(asio::ip::tcp::socket socket, SSL_CTX* ctx, Role role);
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  SSL* nativeHandle() { return ssl_; }
  asio::ip::tcp::socket& socket() { return socket_; }

  // Cancellable, and ends with an error when the socket is closed meanwhile.
  asio::awaitable<std::error_code> handshake();
  // At least one byte; asio::error::eof after the peer's close_notify, and
  // asio::ssl::error::stream_truncated when the connection ends without one.
  asio::awaitable<TlsOutcome> readSome(asio::mutable_buffer into);
  // Every byte of the buffers, in order; the count is of bytes known to be sent.
  asio::awaitable<TlsOutcome> writeAll(std::span<const asio::const_buffer> buffers);
  void close();

 private:
  // The error for a failed call, taken before anything else touches OpenSSL's error queue.
  std::error_code failure(int result);
  // Waits until the socket is readable, after OpenSSL asked for input.
  asio::awaitable<std::error_code> awaitInput();
  // Sends the records collected so far. Records the reader causes (alerts) wait for the next one.
  asio::awaitable<std::error_code> flush();

  asio::ip::tcp::socket socket_;
  SSL* ssl_;
  // Encrypted records not yet handed to the socket, and those on their way.
  std::vector<unsigned char> collected_;
  std::vector<unsigned char> sending_;
};

}  // namespace quorvane::net
