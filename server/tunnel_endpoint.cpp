// The tunnel server: TLS, the server role of the multiplexer, the control handshake, and the
// life of one live tunnel.
#include <utility>

#include "mux/mux_session.h"
#include "net/tls_connection.h"
#include "net/deadline.h"
#include "server/deadline.h"
#include "server/server.h"

namespace quorvane::server {
namespace {

using asio::ip::tcp;
using base::Error;
using base::Result;
using mux::kNoThrow;

// A handshake line is short; anything longer is not a client of ours.
constexpr std::size_t kMaxHandshakeBytes = 1024;

// Formats the remote end as address:port for log lines only; when the endpoint cannot be read, for
// instance after the peer has already gone, it yields "unknown peer" instead of failing.
std::string peerOf(const tcp::socket& socket) {
  std::error_code ec;
  tcp::endpoint ep = socket.remote_endpoint(ec);
  return ec ? std::string("unknown peer") : ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

// Reads 256-byte chunks until a newline arrives. The size check runs before each read, so a line
// is refused only once more than kMaxHandshakeBytes have arrived with no newline: four chunks fill
// exactly 1024 bytes, a fifth brings 1280, and the next pass refuses.
asio::awaitable<Result<std::string>> Server::readHandshakeLine(mux::MuxStream& ctrl) {
  std::string line;
  char chunk[256];
  while (line.find('\n') == std::string::npos) {
    if (line.size() > kMaxHandshakeBytes) co_return Error("handshake line too long");
    mux::IoResult r = co_await ctrl.read(asio::buffer(chunk));
    // Bytes are kept even when the same read reports an error, so a last line sent just before the
    // stream ends still counts.
    line.append(chunk, r.count);
    if (!r.ok()) {
      // End of stream after some bytes is taken as an unterminated line; end of stream with
      // nothing read is a failure.
      if (r.status.error().kind() == base::ErrorKind::EndOfStream && !line.empty()) break;
      co_return Error("no handshake: " + r.status.error().text());
    }
  }
  // Everything after the first newline is dropped; without a newline (the end-of-stream case) find
  // gives npos and the whole buffer stays.
  line = line.substr(0, line.find('\n'));
  // Accepts CRLF endings as well as LF.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  co_return line;
}

// Sends "error: <reason>" on the control stream and closes that stream, then waits at most
// stallTimeout for the session to end from the client's side before closing it here.
asio::awaitable<void> Server::refuse(mux::MuxSession& session, mux::MuxStream& ctrl,
                                     const std::string& peer, const std::string& reason) {
  log("tunnel " + peer + ": refused: " + reason);
  const std::string reply = "error: " + reason + "\n";
  (void)co_await ctrl.write(asio::buffer(reply));
  (void)co_await ctrl.close();
  // Give the client the time to read the reply and hang up itself.
  co_await net::beforeDeadline(session.acceptStream(), options_.stallTimeout);
  co_await session.close();
}

// Tries to listen on the assigned port up to three times; each failure asks tunnels_ for another
// port that avoids the one just tried. On success the bound acceptor is moved into `listener` and
// the possibly changed assignment is returned.
Result<Assignment> Server::bindTcpTunnel(Assignment assignment,
                                         Acceptor& listener) {
  // The reserved port may have been taken by another program since the assignment.
  for (int attempt = 0; attempt < 3; ++attempt) {
    Result<Acceptor> bound = listen(assignment.publicPort);
    if (bound) {
      listener = std::move(*bound);
      return assignment;
    }
    Result<Assignment> moved = tunnels_.reassignPort(assignment.subdomain, assignment.publicPort);
    if (!moved) return moved.error();
    assignment = std::move(*moved);
  }
  return Error("no tcp port could be opened for this tunnel");
}

// Runs one tunnel connection to its end: TLS handshake, mux session, control stream, handshake
// line, token and subdomain checks, going live, then waiting until the session dies and undoing
// the registration. Every early exit logs its reason, and the later ones also send it to the
// client.
asio::awaitable<void> Server::serveTunnel(tcp::socket socket) {
  const std::string peer = peerOf(socket);
  std::error_code ignored;
  auto tls = std::make_unique<net::TlsConnection>(std::move(socket), tunnelContext_.native_handle(),
                                                  net::TlsConnection::Role::Server);
  {
    // The watchdog covers only the TLS handshake and is destroyed at the end of this block; the
    // control-stream steps below are bounded by beforeDeadline instead.
    SocketWatchdog watchdog(tls->socket(), options_.stallTimeout);
    if (std::error_code ec = co_await tls->handshake()) {
      log("tunnel " + peer + ": TLS handshake failed: " + ec.message());
      co_return;
    }
  }
  Result<std::shared_ptr<mux::MuxSession>> started =
      mux::MuxSession::startServer(mux::makeTlsStream(std::move(tls)), muxConfig_);
  if (!started) {
    log("tunnel " + peer + ": cannot start session: " + started.error().text());
    co_return;
  }
  std::shared_ptr<mux::MuxSession> session = std::move(*started);
  // sessions_ holds a strong reference keyed by the raw pointer; the Forget guard below removes it
  // on every way out of this coroutine, the early co_returns included.
  sessions_.emplace(session.get(), session);
  struct Forget {
    Server& server;
    const mux::MuxSession* session;
    ~Forget() { server.sessions_.erase(session); }
  } forget{*this, session.get()};

  // beforeDeadline gives nullopt on timeout, which lets the check below tell a timeout from an
  // accept error.
  std::optional<Result<std::shared_ptr<mux::MuxStream>>> ctrl =
      co_await net::beforeDeadline(session->acceptStream(), options_.stallTimeout);
  if (!ctrl || !*ctrl) {
    log("tunnel " + peer + ": no control stream: " +
        (ctrl ? ctrl->error().text() : std::string("timed out")));
    co_await session->close();
    co_return;
  }
  std::shared_ptr<mux::MuxStream> control = std::move(**ctrl);
  std::optional<Result<std::string>> line =
      co_await net::beforeDeadline(readHandshakeLine(*control), options_.stallTimeout);
  if (!line || !*line) {
    co_await refuse(*session, *control, peer, line ? line->error().text() : "handshake timed out");
    co_return;
  }
  Result<Handshake> handshake = parseHandshake(**line);
  if (!handshake) {
    co_await refuse(*session, *control, peer, handshake.error().text());
    co_return;
  }
  // Only a token the accounts know may open a tunnel; admit then checks that the claimed subdomain
  // belongs to that token.
  if (!accounts_.emailFor(handshake->token)) {
    co_await refuse(*session, *control, peer, "invalid or unknown token");
    co_return;
  }
  Result<Assignment> assignment = tunnels_.admit(*handshake);
  Acceptor listener;
  if (assignment) {
    // A reconnect of the same tunnel takes over its port: the old listener goes first.
    if (auto old = tcpListeners_.find(assignment->subdomain); old != tcpListeners_.end()) {
      old->second->close(ignored);
      tcpListeners_.erase(old);
    }
  }
  // Only tcp tunnels get a listener of their own; http and tls tunnels share the server's
  // listeners, so `listener` stays empty for them.
  if (assignment && assignment->type == TunnelType::Tcp)
    assignment = bindTcpTunnel(std::move(*assignment), listener);
  if (!assignment) {
    co_await refuse(*session, *control, peer, assignment.error().text());
    co_return;
  }

  const std::string subdomain = assignment->subdomain;
  // A fresh id per connection lets goDown below remove only this connection's entry; if a newer
  // connection has taken over the subdomain, that one stays live.
  const std::uint64_t id = tunnels_.nextId();
  if (std::optional<LiveTunnel> old = tunnels_.goLive(LiveTunnel{*assignment, session, id})) {
    // The same token reconnected: its earlier connection is presumed dead.
    log("tunnel " + subdomain + ": replaced by a new connection from " + peer);
    // The old session is closed in its own coroutine so this handshake is not held up; the lambda
    // takes the shared_ptr by value, which keeps the session alive until close finishes.
    spawn([](std::shared_ptr<mux::MuxSession> s) -> asio::awaitable<void> {
      co_await s->close();
    }(std::move(old->session)));
  }
  if (listener) {
    // The map keeps the handle so a reconnect can close this listener; acceptLoop hands each
    // accepted socket to serveTcp with this subdomain.
    tcpListeners_[subdomain] = listener;
    spawn(acceptLoop(listener, [this, subdomain](tcp::socket s) {
      return serveTcp(std::move(s), subdomain);
    }));
  }
  // The public URL, newline-terminated, is the success reply; a refusal instead starts with
  // "error: ".
  const std::string reply = assignment->publicUrl + "\n";
  (void)co_await control->write(asio::buffer(reply));
  (void)co_await control->close();
  log("tunnel " + subdomain + ": up at " + assignment->publicUrl + " for " + peer +
      " (local port " + std::to_string(handshake->localPort) + ")");

  // Clients open no further streams; any that arrive are closed. The loop ends with the session.
  while (true) {
    // acceptStream fails once the session ends, and that is the only way out of this loop.
    Result<std::shared_ptr<mux::MuxStream>> extra = co_await session->acceptStream();
    if (!extra) {
      log("tunnel " + subdomain + ": down: " + extra.error().text());
      break;
    }
    (void)co_await (*extra)->close();
  }
  tunnels_.goDown(subdomain, id);
  if (listener) {
    listener->close(ignored);
    auto it = tcpListeners_.find(subdomain);
    // Erases the map entry only if it still holds this listener; a reconnect may already have put
    // its own listener there.
    if (it != tcpListeners_.end() && it->second == listener) tcpListeners_.erase(it);
  }
  co_await session->close();
}

}  // namespace quorvane::server
