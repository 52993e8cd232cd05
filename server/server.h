#pragma once
// quorvane-server: the HTTPS API, the tunnel server (server role of the multiplexer) and the
// public http, tls and tcp listeners, all on one network thread. Construct, start(), then run()
// on the thread that owns it; stop() may be called from a signal handler set up on that thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include "base/error.h"
#include "mux/mux_config.h"
#include "net/cert_authority.h"
#include "server/accounts.h"
#include "server/api.h"
#include "server/options.h"
#include "server/splice.h"
#include "server/state_dir.h"
#include "server/tunnels.h"

namespace quorvane::server {

// The multiplexer settings of the server's tunnel sessions. The stream window is raised far above
// the 256 KiB a client receives with: a client may send only one window per round trip, which
// otherwise caps bulk answers from its local service. The window also bounds what one stream
// buffers here while its visitor does not read.
mux::MuxConfig tunnelMuxConfig();

class Server {
 public:
  // Prepares the state directory, the CA and the certificates. `log` gets one line per event.
  static base::Result<std::unique_ptr<Server>> create(ServerOptions options, LogLine log,
                                                      mux::MuxConfig muxConfig = tunnelMuxConfig());
  ~Server();

  // Binds every listener; a port in use is an error naming the address.
  base::Status start();
  // Runs until stop().
  void run();
  // Closes the listeners and every tunnel, then lets run() return. Idempotent.
  void stop();

  asio::io_context& io() { return io_; }
  // After start(), the ports are the bound ones (port 0 lets the system choose).
  const ServerOptions& options() const { return options_; }
  const StateDir& state() const { return state_; }
  bool caCreated() const { return caCreated_; }

 private:
  Server(ServerOptions options, LogLine log, mux::MuxConfig muxConfig, StateDir state,
         net::CertAuthority ca, std::string secret, TokenDigests tokens);

  base::Status setupContexts();
  using Acceptor = std::shared_ptr<asio::ip::tcp::acceptor>;
  using Serve = std::function<asio::awaitable<void>(asio::ip::tcp::socket)>;
  base::Result<Acceptor> listen(std::uint16_t port);
  void spawn(asio::awaitable<void> task);
  asio::awaitable<void> closeSessionsAndStop();
  // Accepts until the acceptor is closed, one `serve` task per connection.
  asio::awaitable<void> acceptLoop(Acceptor acceptor, Serve serve);

  // API front end.
  asio::awaitable<void> serveApi(asio::ip::tcp::socket socket);

  // Tunnel server.
  asio::awaitable<void> serveTunnel(asio::ip::tcp::socket socket);
  asio::awaitable<base::Result<std::string>> readHandshakeLine(mux::MuxStream& ctrl);
  asio::awaitable<void> refuse(mux::MuxSession& session, mux::MuxStream& ctrl,
                               const std::string& peer, const std::string& reason);
  base::Result<Assignment> bindTcpTunnel(Assignment assignment,
                                         Acceptor& listener);

  // Public listeners.
  asio::awaitable<void> serveHttp(asio::ip::tcp::socket socket);
  asio::awaitable<void> serveTls(asio::ip::tcp::socket socket);
  asio::awaitable<void> serveTcp(asio::ip::tcp::socket socket, std::string subdomain);
  // A stream on the live tunnel `subdomain`, or none when it is down or refuses.
  asio::awaitable<std::shared_ptr<mux::MuxStream>> openPublicStream(const std::string& subdomain);
  // The per-name context for the public TLS listener (SNI callback).
  static int onServerName(SSL* ssl, int* alert, void* arg);
  asio::ssl::context* contextForName(const std::string& name);

  void log(std::string_view line) const { log_(line); }

  // Owned through a pointer so that ~Server can end every pending task (whose frames use the
  // members below) before those members go.
  std::unique_ptr<asio::io_context> ioOwner_ = std::make_unique<asio::io_context>(1);
  asio::io_context& io_ = *ioOwner_;
  ServerOptions options_;
  LogLine log_;
  mux::MuxConfig muxConfig_;
  StateDir state_;
  net::CertAuthority ca_;
  bool caCreated_ = false;
  Accounts accounts_;
  Tunnels tunnels_;
  Api api_;
  BufferPool pool_{64 * 1024};
  BufferPool tlsPool_{16 * 1024};  // a TLS read never yields more than one record

  asio::ssl::context apiContext_{asio::ssl::context::tls_server};
  asio::ssl::context tunnelContext_{asio::ssl::context::tls_server};
  asio::ssl::context tlsDefaultContext_{asio::ssl::context::tls_server};
  std::map<std::string, std::unique_ptr<asio::ssl::context>> nameContexts_;

  Acceptor apiAcceptor_;
  Acceptor tunnelAcceptor_;
  Acceptor httpAcceptor_;
  Acceptor tlsAcceptor_;
  std::map<std::string, Acceptor> tcpListeners_;
  // Every session of the tunnel server, live or still in its handshake, for the stop.
  std::map<const mux::MuxSession*, std::weak_ptr<mux::MuxSession>> sessions_;
  bool stopping_ = false;

};

}  // namespace quorvane::server
