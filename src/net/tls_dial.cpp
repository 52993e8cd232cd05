#include "net/tls_dial.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <asio/ssl.hpp>

#include "net/deadline.h"
#include "net/tcp_connect.h"

namespace quorvane::net {
namespace {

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

// The certificate must name `serverName`: as an address when it is one, else as a host name.
void requireName(SSL* ssl, const std::string& serverName) {
  std::error_code ec;
  asio::ip::make_address(serverName, ec);
  if (!ec) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), serverName.c_str());
  } else {
    SSL_set1_host(ssl, serverName.c_str());
  }
}

asio::awaitable<base::Result<std::unique_ptr<TlsConnection>>> dialSteps(HostPort where,
                                                                        TlsDialOptions options) {
  base::Result<asio::ip::tcp::socket> tcp = co_await tcpConnect(where.host, where.port);
  if (!tcp) co_return tcp.error();
  // The connection's SSL object holds its own reference to the context, so the context may go.
  asio::ssl::context ctx = makeContext(options.verify);
  auto conn = std::make_unique<TlsConnection>(std::move(*tcp), ctx.native_handle(),
                                              TlsConnection::Role::Client);
  SSL_set_tlsext_host_name(conn->nativeHandle(), options.serverName.c_str());
  if (options.verify) requireName(conn->nativeHandle(), options.serverName);
  if (std::error_code ec = co_await conn->handshake()) {
    co_return base::Error("tls handshake with " + options.serverName + ": " + ec.message());
  }
  co_return std::move(conn);
}

}  // namespace

asio::awaitable<base::Result<std::unique_ptr<TlsConnection>>> tlsDial(std::string address,
                                                                      TlsDialOptions options) {
  base::Result<HostPort> where = splitHostPort(address);
  if (!where) co_return where.error();
  std::chrono::milliseconds limit = options.timeout;
  co_return co_await withDeadline(dialSteps(std::move(*where), std::move(options)), limit,
                                  "dial " + address + ": i/o timeout");
}

}  // namespace quorvane::net
