// The public side: http routed by the Host header, tls routed by SNI, one port per tcp tunnel.
// Each connection gets one stream on its tunnel's session and is spliced to it.
#include <utility>

#include "base/text.h"
#include "mux/mux_session.h"
#include "server/deadline.h"
#include "server/server.h"

namespace quorvane::server {
namespace {

using asio::ip::tcp;
using mux::kNoThrow;

// Enough per-name TLS contexts for every live tls tunnel of a busy host; past this the cache
// starts again, so a flood of names cannot grow memory without bound.
constexpr std::size_t kMaxNameContexts = 4096;

void setNoDelay(tcp::socket& socket) {
  std::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

asio::awaitable<void> replyAndClose(tcp::socket& socket, const std::string& page) {
  co_await asio::async_write(socket, asio::buffer(page), kNoThrow);
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace

asio::awaitable<std::shared_ptr<mux::MuxStream>> Server::openPublicStream(
    const std::string& subdomain) {
  const LiveTunnel* tunnel = tunnels_.live(subdomain);
  if (tunnel == nullptr) co_return nullptr;
  std::shared_ptr<mux::MuxSession> session = tunnel->session;
  base::Result<std::shared_ptr<mux::MuxStream>> stream = co_await session->openStream();
  if (!stream) {
    log("tunnel " + subdomain + ": cannot open a stream: " + stream.error().text());
    co_return nullptr;
  }
  co_return std::move(*stream);
}

// ---- http ----

asio::awaitable<void> Server::serveHttp(tcp::socket socket) {
  setNoDelay(socket);
  // Only the head is looked at; every byte read is forwarded unchanged.
  std::string head;
  std::optional<std::size_t> headEnd;
  {
    SocketWatchdog watchdog(socket, options_.stallTimeout);
    char chunk[4096];
    while (!headEnd) {
      base::Result<std::optional<std::size_t>> found = findHeadEnd(head);
      if (!found) {
        log("http: request head too large");
        co_await replyAndClose(socket, htmlErrorPage(431, "The request head is too large."));
        co_return;
      }
      if (*found) {
        headEnd = *found;
        break;
      }
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kNoThrow);
      if (ec) co_return;  // gone or stalled before sending a head
      head.append(chunk, n);
    }
  }
  base::Result<RequestHead> parsed = parseHead(std::string_view(head).substr(0, *headEnd));
  if (!parsed) {
    log("http: bad request: " + parsed.error().text());
    co_await replyAndClose(socket, htmlErrorPage(400, "Malformed request."));
    co_return;
  }
  std::optional<std::string_view> host = parsed->header("Host");
  if (!host || host->empty()) {
    co_await replyAndClose(socket, htmlErrorPage(400, "The request has no Host header."));
    co_return;
  }
  const std::string subdomain = hostFirstLabel(*host);
  switch (tunnels_.route(subdomain, TunnelType::Http)) {
    case Tunnels::Route::Unknown:
      log("http: no tunnel for host " + base::quote(*host));
      co_await replyAndClose(socket, htmlErrorPage(404, "Tunnel " + std::string(*host) + " not found."));
      co_return;
    case Tunnels::Route::Down:
      co_await replyAndClose(socket, htmlErrorPage(502, "Tunnel " + subdomain + " is not connected."));
      co_return;
    case Tunnels::Route::Live:
      break;
  }
  std::shared_ptr<mux::MuxStream> stream = co_await openPublicStream(subdomain);
  if (!stream) {
    co_await replyAndClose(socket, htmlErrorPage(502, "Tunnel " + subdomain + " is not connected."));
    co_return;
  }
  mux::IoResult sent = co_await stream->write(asio::buffer(head));
  if (!sent.ok()) {
    (void)co_await stream->close();
    co_await replyAndClose(socket, htmlErrorPage(502, "Tunnel " + subdomain + " went away."));
    co_return;
  }
  std::string().swap(head);  // the connection may live long; its head copy need not
  co_await splice(socket, std::move(stream), pool_);
}

// ---- tcp ----

asio::awaitable<void> Server::serveTcp(tcp::socket socket, std::string subdomain) {
  setNoDelay(socket);
  std::shared_ptr<mux::MuxStream> stream = co_await openPublicStream(subdomain);
  if (!stream) co_return;  // the socket closes: raw TCP has no way to say more
  co_await splice(socket, std::move(stream), pool_);
}

// ---- tls ----

asio::ssl::context* Server::contextForName(const std::string& name) {
  auto it = nameContexts_.find(name);
  if (it != nameContexts_.end()) return it->second.get();
  base::Result<net::PemPair> pem = ca_.issue({name}, std::chrono::hours(24 * 90));
  if (!pem) {
    log("tls: cannot issue a certificate for " + name + ": " + pem.error().text());
    return nullptr;
  }
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  std::error_code ec;
  ctx->use_certificate_chain(asio::buffer(pem->certPem), ec);
  if (!ec) ctx->use_private_key(asio::buffer(pem->keyPem), asio::ssl::context::pem, ec);
  if (ec) {
    log("tls: cannot load the certificate for " + name + ": " + ec.message());
    return nullptr;
  }
  if (nameContexts_.size() >= kMaxNameContexts) nameContexts_.clear();
  return nameContexts_.emplace(name, std::move(ctx)).first->second.get();
}

int Server::onServerName(SSL* ssl, int* alert, void* arg) {
  auto* self = static_cast<Server*>(arg);
  const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  const std::string name = base::toLower(sni != nullptr ? sni : "");
  const std::string subdomain = hostFirstLabel(name);
  // Certificates are issued only for live tls tunnels under our domain, so strangers cannot
  // make the server sign arbitrary names.
  if (name != subdomain + "." + self->options_.domain ||
      self->tunnels_.route(subdomain, TunnelType::Tls) != Tunnels::Route::Live) {
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  asio::ssl::context* ctx = self->contextForName(name);
  if (ctx == nullptr) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  SSL_set_SSL_CTX(ssl, ctx->native_handle());
  return SSL_TLSEXT_ERR_OK;
}

asio::awaitable<void> Server::serveTls(tcp::socket socket) {
  setNoDelay(socket);
  TlsSocket tls(std::move(socket), tlsDefaultContext_);
  {
    SocketWatchdog watchdog(tls.next_layer(), options_.stallTimeout);
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kNoThrow);
    if (ec) {
      log("tls: handshake failed: " + ec.message());
      co_return;
    }
  }
  const char* sni = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name);
  const std::string subdomain = hostFirstLabel(sni != nullptr ? sni : "");
  std::shared_ptr<mux::MuxStream> stream = co_await openPublicStream(subdomain);
  if (!stream) co_return;
  co_await splice(tls, std::move(stream), tlsPool_);
}

}  // namespace quorvane::server
