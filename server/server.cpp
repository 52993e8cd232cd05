/*
 * Loads the persistent state (CA, secret, issued tokens) through StateDir, builds the Server, then
 * issues fresh API, tunnel and public leaf certificates. start() binds the four fixed listeners
 * and spawns one accept loop for each, and every loop spawns one coroutine per connection on the
 * single io_context that run() drives. stop() posts its work onto that context, where it sets
 * stopping_, closes every acceptor and TCP listener, closes the tracked mux sessions within two
 * seconds and then stops the context. serveApi speaks keep-alive HTTP over TLS and hands each
 * complete request to api_.
 */
#include "server/server.h"

#include <utility>

#include "base/json.h"
#include "mux/mux_session.h"
#include "net/deadline.h"
#include "server/deadline.h"

namespace quorvane::server {
namespace {

using asio::ip::tcp;
using base::Error;
using base::Result;
using mux::kNoThrow;

// One year; setupContexts issues new leaves on every create, so the files in the state directory
// are replaced on each start.
constexpr auto kLeafValidity = std::chrono::hours(24 * 365);

std::string dashed(std::string host) {
  for (char& c : host) {
    if (c == '.' || c == ':') c = '-';
  }
  return host;
}

// Returns 0 when there is no acceptor; otherwise returns the port the system actually bound, which
// matters when the configured port was 0.
std::uint16_t boundPort(const std::shared_ptr<tcp::acceptor>& a) {
  std::error_code ec;
  return a ? a->local_endpoint(ec).port() : 0;
}

// A wildcard bind address is not one a client can dial, so setupContexts leaves it out of the API
// certificate names.
bool isWildcard(const std::string& address) { return address == "0.0.0.0" || address == "::"; }

// Allows TLS 1.2 and later only; the private key is loaded only if the chain loaded, and the first
// loading error becomes the returned message.
base::Status useLeaf(asio::ssl::context& ctx, const net::PemPair& pem) {
  std::error_code ec;
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                      asio::ssl::context::no_tlsv1_1,
                  ec);
  ctx.use_certificate_chain(asio::buffer(pem.certPem), ec);
  if (!ec) ctx.use_private_key(asio::buffer(pem.keyPem), asio::ssl::context::pem, ec);
  if (ec) return Error("load certificate: " + ec.message());
  return {};
}

}  // namespace

// Only the stream window differs from the multiplexer defaults: 8 MiB per stream.
mux::MuxConfig tunnelMuxConfig() {
  mux::MuxConfig config;
  config.maxStreamWindow = 8 * 1024 * 1024;
  return config;
}

// The state directory must open first because the CA, the secret and the tokens are read from it;
// any failure returns before a Server exists.
Result<std::unique_ptr<Server>> Server::create(ServerOptions options, LogLine log,
                                               mux::MuxConfig muxConfig) {
  Result<StateDir> state = StateDir::open(options.stateDir);
  if (!state) return state.error();
  bool created = false;
  Result<net::CertAuthority> ca = state->loadOrCreateCa(created);
  if (!ca) return ca.error();
  Result<std::string> secret = state->loadOrCreateSecret();
  if (!secret) return secret.error();
  Result<TokenDigests> tokens = state->loadTokens();
  if (!tokens) return tokens.error();
  std::unique_ptr<Server> server(new Server(std::move(options), std::move(log),
                                            std::move(muxConfig), std::move(*state),
                                            std::move(*ca), std::move(*secret),
                                            std::move(*tokens)));
  server->caCreated_ = created;
  // Runs after construction because it needs the ca_ and state_ members; on failure the half-built
  // server is destroyed.
  if (base::Status s = server->setupContexts(); !s) return s.error();
  return server;
}

// accounts_, tunnels_ and api_ are declared after options_, log_ and state_, so the references and
// the `this` callbacks they receive point at members that are already built.
Server::Server(ServerOptions options, LogLine log, mux::MuxConfig muxConfig, StateDir state,
               net::CertAuthority ca, std::string secret, TokenDigests tokens)
    : options_(std::move(options)),
      log_(std::move(log)),
      muxConfig_(std::move(muxConfig)),
      state_(std::move(state)),
      ca_(std::move(ca)),
      accounts_(secret, std::move(tokens), options_.tokens, options_.deviceCodeLifetime,
                [this](const TokenDigests& all) {
                  // Called with the whole digest map after Accounts changes it; a failed save is
                  // only logged, and the issuing request does not see the error.
                  if (base::Status s = state_.saveTokens(all); !s)
                    log_("cannot save issued tokens: " + s.error().text());
                }),
      tunnels_(Tunnels::Settings{options_.domain, options_.httpPort, options_.tlsPort,
                                 options_.tcpPorts, secret,
                                 [this](std::uint16_t port) { return listen(port).ok(); }}),
      api_(accounts_, tunnels_, options_, log_) {}

Server::~Server() {
  // Drops this object's references to the listeners; accept loops that are still suspended hold
  // their own copies until the io_context is destroyed below.
  for (Acceptor* acceptor : {&apiAcceptor_, &tunnelAcceptor_, &httpAcceptor_, &tlsAcceptor_})
    acceptor->reset();
  tcpListeners_.clear();
  tunnels_.dropLive();
  // Destroys the suspended tasks while everything they refer to still exists.
  ioOwner_.reset();
}

base::Status Server::setupContexts() {
  // The loopback names are always present, so local clients can verify the API certificate.
  std::vector<std::string> apiNames = {"localhost", "127.0.0.1", "::1"};
  if (!isWildcard(options_.listenAddress)) apiNames.push_back(options_.listenAddress);
  apiNames.insert(apiNames.end(), options_.apiNames.begin(), options_.apiNames.end());
  const std::string host = options_.advertisedTunnelHost();
  // Clients check <host with dashes>.<their base domain>; the public domain is added for
  // clients built with it as their base domain.
  std::vector<std::string> tunnelNames = {dashed(host) + "." + options_.serverDomain,
                                          dashed(host) + "." + options_.domain, host, "localhost"};
  // ctx is a reference, so each Leaf in the braced list still points at the member context it
  // configures.
  struct Leaf {
    const char* file;
    std::vector<std::string> names;
    asio::ssl::context& ctx;
  };
  for (const Leaf& leaf : {Leaf{"api", apiNames, apiContext_},
                           Leaf{"tunnel", tunnelNames, tunnelContext_},
                           Leaf{"public", {options_.domain}, tlsDefaultContext_}}) {
    Result<net::PemPair> pem = ca_.issue(leaf.names, kLeafValidity);
    if (!pem) return Error(std::string("issue ") + leaf.file + " certificate: " + pem.error().text());
    // The key and certificate files are written before the context loads them; a write failure
    // aborts create.
    if (base::Status s = state_.saveLeaf(leaf.file, *pem); !s) return s.error();
    if (base::Status s = useLeaf(leaf.ctx, *pem); !s) return s.error();
  }
  // Only the public listener selects a certificate by SNI; `this` is passed so the static callback
  // can reach contextForName, and tlsDefaultContext_ remains in use when no other context is
  // chosen.
  SSL_CTX_set_tlsext_servername_callback(tlsDefaultContext_.native_handle(), &Server::onServerName);
  SSL_CTX_set_tlsext_servername_arg(tlsDefaultContext_.native_handle(), this);
  return {};
}

// Each call makes a new acceptor on io_. The open, reuse_address, bind and listen steps stop at
// the first error, and the message brackets IPv6 addresses, e.g. "[::1]:8443".
Result<Server::Acceptor> Server::listen(std::uint16_t port) {
  std::error_code ec;
  asio::ip::address address = asio::ip::make_address(options_.listenAddress, ec);
  if (ec) return Error("invalid listen address \"" + options_.listenAddress + "\"");
  tcp::endpoint endpoint(address, port);
  auto acceptor = std::make_shared<tcp::acceptor>(io_);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::string where = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return Error("cannot listen on " + where + ":" + std::to_string(port) + ": " + ec.message());
  }
  return acceptor;
}

// Binds in the order api, tunnel, http, tls. A failure returns at once, and listeners already
// bound stay in their members until the destructor.
base::Status Server::start() {
  struct Slot {
    std::uint16_t& port;
    Acceptor& acceptor;
  };
  for (const Slot& slot : {Slot{options_.apiPort, apiAcceptor_},
                           Slot{options_.tunnelPort, tunnelAcceptor_},
                           Slot{options_.httpPort, httpAcceptor_},
                           Slot{options_.tlsPort, tlsAcceptor_}}) {
    // slot.port refers into options_, so the bound port replaces the configured one, which
    // options() then reports.
    Result<Acceptor> acceptor = listen(slot.port);
    if (!acceptor) return acceptor.error();
    slot.acceptor = std::move(*acceptor);
    // Port 0 lets the system choose; replies and URLs carry the real one.
    slot.port = boundPort(slot.acceptor);
  }
  // Must follow the binding loop, so tunnels_ gets the real ports and not 0.
  tunnels_.setListenerPorts(options_.httpPort, options_.tlsPort);
  // The loops begin accepting only once run() drives io_.
  spawn(acceptLoop(apiAcceptor_, [this](tcp::socket s) { return serveApi(std::move(s)); }));
  spawn(acceptLoop(tunnelAcceptor_, [this](tcp::socket s) { return serveTunnel(std::move(s)); }));
  spawn(acceptLoop(httpAcceptor_, [this](tcp::socket s) { return serveHttp(std::move(s)); }));
  spawn(acceptLoop(tlsAcceptor_, [this](tcp::socket s) { return serveTls(std::move(s)); }));
  return {};
}

void Server::run() { io_.run(); }

void Server::stop() {
  // Posted, so the work runs on the network thread whichever context called stop(); stopping_
  // makes a second call a no-op.
  asio::post(io_, [this] {
    if (stopping_) return;
    stopping_ = true;
    std::error_code ignored;
    for (auto* acceptor : {&apiAcceptor_, &tunnelAcceptor_, &httpAcceptor_, &tlsAcceptor_}) {
      // Closing aborts each pending accept, which ends its acceptLoop.
      if (*acceptor) (*acceptor)->close(ignored);
    }
    for (auto& [name, listener] : tcpListeners_) listener->close(ignored);
    spawn(closeSessionsAndStop());
  });
}

asio::awaitable<void> Server::closeSessionsAndStop() {
  // sessions_ holds weak pointers, so sessions that are already gone are skipped and the rest are
  // kept alive for the close.
  std::vector<std::shared_ptr<mux::MuxSession>> open;
  for (auto& [raw, weak] : sessions_) {
    if (std::shared_ptr<mux::MuxSession> s = weak.lock()) open.push_back(std::move(s));
  }
  // Closing ends each session's streams, which the session and its streams otherwise keep
  // alive for one another. Bounded, so a stuck peer cannot hold up the stop.
  auto closeAll = [](std::vector<std::shared_ptr<mux::MuxSession>> all) -> asio::awaitable<bool> {
    for (auto& s : all) co_await s->close();
    co_return true;
  };
  co_await net::beforeDeadline(closeAll(std::move(open)), std::chrono::milliseconds(2000));
  // Reached after every close finishes or after two seconds, whichever comes first; run() then
  // returns.
  io_.stop();
}

void Server::spawn(asio::awaitable<void> task) {
  // Tasks are detached: a std::exception escaping a task is logged, and the other tasks continue.
  asio::co_spawn(io_, std::move(task), [this](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log_(std::string("internal error in a connection task: ") + ex.what());
    }
  });
}

asio::awaitable<void> Server::acceptLoop(Acceptor acceptor, Serve serve) {
  asio::steady_timer pause(io_);
  while (true) {
    auto [ec, socket] = co_await acceptor->async_accept(kNoThrow);
    // A socket accepted while stopping is dropped, and it closes when it goes out of scope.
    if (ec == asio::error::operation_aborted || !acceptor->is_open() || stopping_) co_return;
    if (ec) {
      // Out of descriptors or memory: pause rather than spin; the condition usually passes.
      log("accept failed: " + ec.message());
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    spawn(serve(std::move(socket)));
  }
}

// ---- HTTPS API front end ----

asio::awaitable<void> Server::serveApi(tcp::socket socket) {
  // Disables Nagle so that small API responses are sent without delay.
  std::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  TlsSocket tls(std::move(socket), apiContext_);
  {
    // Covers the handshake only; a peer that stalls longer than stallTimeout has its socket
    // closed, which fails the handshake.
    SocketWatchdog watchdog(tls.next_layer(), options_.stallTimeout);
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kNoThrow);
    if (ec) co_return;  // scanners and plain-HTTP callers: nothing worth a log line each
  }
  // Persists across requests on this connection: bytes received past one request stay here for the
  // next.
  std::string buffer;
  char chunk[4096];
  while (true) {
    // A fresh watchdog for each request covers reading its head and body and writing the response.
    SocketWatchdog watchdog(tls.next_layer(), options_.stallTimeout);
    std::optional<std::size_t> headEnd;
    while (!headEnd) {
      Result<std::optional<std::size_t>> found = findHeadEnd(buffer);
      // An error means the head exceeded the limit without ending; the reply is 431 and the
      // connection closes.
      if (!found) {
        Response r{431, "application/json", R"({"error":"request head too large"})", true};
        co_await asio::async_write(tls, asio::buffer(serialize(r)), kNoThrow);
        co_return;
      }
      if (*found) {
        headEnd = *found;
        break;
      }
      auto [ec, n] = co_await tls.async_read_some(asio::buffer(chunk), kNoThrow);
      if (ec) co_return;  // closed, reset or stalled (the watchdog closed it)
      buffer.append(chunk, n);
    }
    Result<RequestHead> head = parseHead(std::string_view(buffer).substr(0, *headEnd));
    // The body limit is checked only when the head parsed; otherwise the head's error is carried
    // through.
    Result<std::size_t> length = head ? bodyLength(*head, kMaxApiBodyBytes) : Result<std::size_t>(head.error());
    if (!head || !length) {
      std::string why = head ? length.error().text() : head.error().text();
      log("api: bad request: " + why);
      // The status is chosen from the message text: one containing "too large" gives 413, and
      // anything else gives 400.
      int status = why.find("too large") != std::string::npos ? 413 : 400;
      Response r{status, "application/json", base::Json{{"error", why}}.dump(), true};
      co_await asio::async_write(tls, asio::buffer(serialize(r)), kNoThrow);
      co_return;
    }
    // Reads until the whole body is present; bytes beyond it belong to a pipelined next request.
    while (buffer.size() < *headEnd + *length) {
      auto [ec, n] = co_await tls.async_read_some(asio::buffer(chunk), kNoThrow);
      if (ec) co_return;
      buffer.append(chunk, n);
    }
    std::string_view body = std::string_view(buffer).substr(*headEnd, *length);
    Response response = api_.handle(*head, body, Accounts::Clock::now());
    // The connection closes if the handler asks for it or if the client did not request
    // keep-alive.
    response.close = response.close || !head->keepAlive();
    log("api: " + head->method + " " + head->path() + " " + std::to_string(response.status));
    std::string out = serialize(response);
    // HEAD keeps the status line and headers, Content-Length included, and cuts everything after
    // the blank line.
    if (head->method == "HEAD") out.resize(out.find("\r\n\r\n") + 4);
    auto [ec, n] = co_await asio::async_write(tls, asio::buffer(out), kNoThrow);
    if (ec || response.close) break;
    // Removes only the request just served, keeping any pipelined bytes.
    buffer.erase(0, *headEnd + *length);
  }
  // Best effort: a peer that is gone already makes this fail, which is fine.
  co_await net::beforeDeadline(tls.async_shutdown(kNoThrow), options_.stallTimeout);
}

}  // namespace quorvane::server
