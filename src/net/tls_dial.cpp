#include "net/tls_dial.h"

#include <openssl/ssl.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl/host_name_verification.hpp>

#include "net/deadline.h"
#include "net/tcp_connect.h"

namespace quorvane::net {
namespace {

inline constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

asio::ssl::context makeContext(bool verify) {
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  std::error_code ignored;
  if (verify) {
    // Without roots every handshake fails verification, which is the right outcome.
    ctx.set_default_verify_paths(ignored);
    ctx.set_verify_mode(asio::ssl::verify_peer, ignored);
  } else {
    ctx.set_verify_mode(asio::ssl::verify_none, ignored);
  }
  return ctx;
}

asio::awaitable<base::Result<std::unique_ptr<TlsSocket>>> dialSteps(HostPort where,
                                                                    TlsDialOptions options) {
  base::Result<asio::ip::tcp::socket> tcp = co_await tcpConnect(where.host, where.port);
  if (!tcp) co_return tcp.error();
  // The stream's SSL object holds its own reference to the context, so the context may go.
  asio::ssl::context ctx = makeContext(options.verify);
  auto stream = std::make_unique<TlsSocket>(std::move(*tcp), ctx);
  SSL_set_tlsext_host_name(stream->native_handle(), options.serverName.c_str());
  if (options.verify) {
    stream->set_verify_callback(asio::ssl::host_name_verification(options.serverName));
  }
  auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::client, kNoThrow);
  if (ec) co_return base::Error("tls handshake with " + options.serverName + ": " + ec.message());
  co_return std::move(stream);
}

}  // namespace

asio::awaitable<base::Result<std::unique_ptr<TlsSocket>>> tlsDial(std::string address,
                                                                  TlsDialOptions options) {
  base::Result<HostPort> where = splitHostPort(address);
  if (!where) co_return where.error();
  std::chrono::milliseconds limit = options.timeout;
  co_return co_await withDeadline(dialSteps(std::move(*where), std::move(options)), limit,
                                  "dial " + address + ": i/o timeout");
}

}  // namespace quorvane::net
