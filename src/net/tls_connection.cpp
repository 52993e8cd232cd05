#include "net/tls_connection.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl/error.hpp>

#include "net/whole_writes.h"

namespace quorvane::net {
namespace {

inline constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// AES-128-GCM first: the strength this link needs, and the fastest suite on hardware AES.
constexpr const char* kCipherSuites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// Room for several records, so one read of the socket takes what a burst delivered.
constexpr std::size_t kReadBufferSize = 64 * 1024;
// Collected records go out once they reach this much, which bounds the collection's memory.
constexpr std::size_t kSendChunk = 256 * 1024;

using Collected = std::vector<unsigned char>;

int collectWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  auto* out = static_cast<Collected*>(BIO_get_data(bio));
  // Same element type on both sides, so the insert is one block copy.
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  out->insert(out->end(), bytes, bytes + size);
  *written = size;
  return 1;
}

long collectControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

const BIO_METHOD* collectingMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "collected records");
    BIO_meth_set_write_ex(m, collectWrite);
    BIO_meth_set_ctrl(m, collectControl);
    return m;
  }();
  return method;
}

int clampToInt(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

}  // namespace

TlsConnection::TlsConnection(asio::ip::tcp::socket socket, SSL_CTX* ctx, Role role)
    : socket_(std::move(socket)), ssl_(SSL_new(ctx)) {
  std::error_code ignored;
  socket_.non_blocking(true, ignored);
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  BIO* in = BIO_new_socket(static_cast<int>(socket_.native_handle()), BIO_NOCLOSE);
  BIO* out = BIO_new(collectingMethod());
  if (ssl_ == nullptr || in == nullptr || out == nullptr) {
    BIO_free(in);
    BIO_free(out);
    return;
  }
  BIO_set_data(out, &collected_);
  BIO_set_init(out, 1);
  SSL_set_bio(ssl_, in, out);
  SSL_set_ciphersuites(ssl_, kCipherSuites);
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_default_read_buffer_len(ssl_, kReadBufferSize);
  if (role == Role::Server) {
    SSL_set_options(ssl_, SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_set_accept_state(ssl_);
  } else {
    SSL_set_connect_state(ssl_);
  }
}

TlsConnection::~TlsConnection() {
  // The descriptor belongs to the socket: the socket BIO does not close it.
  if (ssl_ != nullptr) SSL_free(ssl_);
}

std::error_code TlsConnection::failure(int result) {
  const int reason = SSL_get_error(ssl_, result);
  if (reason == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (reason == SSL_ERROR_SYSCALL && errno != 0 && ERR_peek_error() == 0) {
    return {errno, asio::error::get_system_category()};
  }
  const unsigned long err = ERR_get_error();
  if (err == 0 || ERR_GET_REASON(err) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    return asio::ssl::error::stream_truncated;
  }
  return {static_cast<int>(err), asio::error::get_ssl_category()};
}

asio::awaitable<std::error_code> TlsConnection::awaitInput() {
  auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, kNoThrow);
  co_return ec;
}

asio::awaitable<std::error_code> TlsConnection::flush() {
  if (collected_.empty()) co_return std::error_code();
  sending_.swap(collected_);
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(sending_), WholeWrites(), kNoThrow);
  sending_.clear();
  co_return ec;
}

asio::awaitable<std::error_code> TlsConnection::handshake() {
  if (ssl_ == nullptr) co_return asio::error::no_memory;
  for (;;) {
    if (!socket_.is_open()) co_return asio::error::bad_descriptor;
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_);
    const bool wantsInput = result != 1 && SSL_get_error(ssl_, result) == SSL_ERROR_WANT_READ;
    const std::error_code failed = result == 1 || wantsInput ? std::error_code() : failure(result);
    // Our flight, or the alert that explains a failure, goes out either way.
    std::error_code ec = co_await flush();
    if (failed) co_return failed;
    if (ec || result == 1) co_return ec;
    if ((ec = co_await awaitInput())) co_return ec;
  }
}

asio::awaitable<TlsOutcome> TlsConnection::readSome(asio::mutable_buffer into) {
  // As with a socket: nothing asked, nothing waited for.
  if (into.size() == 0) co_return TlsOutcome{std::error_code(), 0};
  auto* data = static_cast<unsigned char*>(into.data());
  const int size = clampToInt(into.size());
  int got = 0;
  for (;;) {
    // OpenSSL would otherwise read a descriptor number that another socket may reuse.
    if (ssl_ == nullptr || !socket_.is_open()) co_return TlsOutcome{asio::error::bad_descriptor, 0};
    ERR_clear_error();
    got = SSL_read(ssl_, data, size);
    if (got > 0) break;
    if (SSL_get_error(ssl_, got) != SSL_ERROR_WANT_READ) co_return TlsOutcome{failure(got), 0};
    if (std::error_code ec = co_await awaitInput()) co_return TlsOutcome{ec, 0};
  }
  // Records that already arrived are taken now rather than after another trip through the
  // reactor; an error among them shows on the next read.
  while (got < size && SSL_has_pending(ssl_) == 1) {
    ERR_clear_error();
    const int more = SSL_read(ssl_, data + got, size - got);
    if (more <= 0) break;
    got += more;
  }
  co_return TlsOutcome{std::error_code(), static_cast<std::size_t>(got)};
}

asio::awaitable<TlsOutcome> TlsConnection::writeAll(std::span<const asio::const_buffer> buffers) {
  if (ssl_ == nullptr) co_return TlsOutcome{asio::error::no_memory, 0};
  // Bytes before `sent` are with the socket; the rest of `accepted` waits in the collection.
  std::size_t accepted = 0;
  std::size_t sent = 0;
  for (const asio::const_buffer& buffer : buffers) {
    const auto* data = static_cast<const unsigned char*>(buffer.data());
    for (std::size_t left = buffer.size(); left > 0;) {
      const int chunk = clampToInt(std::min(left, kSendChunk));
      ERR_clear_error();
      const int n = SSL_write(ssl_, data, chunk);
      if (n <= 0) co_return TlsOutcome{failure(n), sent};
      data += n;
      left -= static_cast<std::size_t>(n);
      accepted += static_cast<std::size_t>(n);
      if (collected_.size() < kSendChunk) continue;
      if (std::error_code ec = co_await flush()) co_return TlsOutcome{ec, sent};
      sent = accepted;
    }
  }
  if (std::error_code ec = co_await flush()) co_return TlsOutcome{ec, sent};
  co_return TlsOutcome{std::error_code(), accepted};
}

void TlsConnection::close() {
  std::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace quorvane::net
