// One connection attempt to the tunnel server, and the supervisor that repeats them.
#include <future>

#include "debuglog/debuglog.h"
#include "display/readiness.h"
#include "mux/mux_blocking.h"
#include "mux/mux_session.h"
#include "net/deadline.h"
#include "tunnel/forward.h"
#include "tunnel/handshake.h"
#include "tunnel/network_thread.h"
#include "tunnel/server_dial.h"
#include "tunnel/supervisor.h"
#include "tunnel/tunnel.h"

namespace quorvane::tunnel {
namespace {

using base::Error;
using base::Result;
using base::Status;

// Sends the line and reads the reply once, at most kReplyBufferSize bytes: whatever that single
// read returns is the whole reply. The write's outcome is not looked at, since a failed write
// shows up as a failed read.
asio::awaitable<Result<std::string>> exchangeHandshake(std::shared_ptr<mux::MuxStream> ctrl,
                                                       std::string line) {
  co_await ctrl->write(asio::buffer(line));
  char buf[kReplyBufferSize];
  mux::IoResult r = co_await ctrl->read(asio::buffer(buf));
  // Zero bytes from a read with no error means the server closed the stream, which is reported as
  // an EndOfStream error. Otherwise the read's own error is passed on.
  if (r.count == 0) co_return r.ok() ? Error("EOF", base::ErrorKind::EndOfStream) : r.status.error();
  co_return std::string(buf, r.count);
}

asio::awaitable<Result<std::string>> readReply(std::shared_ptr<mux::MuxStream> ctrl,
                                               std::string line, std::chrono::milliseconds limit) {
  // The deadline covers the whole exchange, write and read together. When it expires, the error
  // text is "i/o timeout".
  Result<std::string> reply =
      co_await net::withDeadline(exchangeHandshake(ctrl, std::move(line)), limit, "i/o timeout");
  // The client has nothing more to send on the control stream.
  if (reply) co_await ctrl->close();
  co_return reply;
}

// Closes the session on every way out of an attempt once it exists; closing the session also
// ends every stream and the connection beneath it.
class SessionCloser {
 public:
  explicit SessionCloser(std::shared_ptr<mux::MuxSession> s) : session_(std::move(s)) {}
  // Runs on the caller's thread and blocks until the session is closed. This is why the Tunnel's
  // thread, never the network thread, must own it.
  ~SessionCloser() { mux::closeBlocking(session_); }
  SessionCloser(const SessionCloser&) = delete;
  SessionCloser& operator=(const SessionCloser&) = delete;

 private:
  std::shared_ptr<mux::MuxSession> session_;
};

}  // namespace

Status Tunnel::loop(const config::Config& cfg, AssignResponse assignment, int localPort,
                    const std::string& token, const std::string& protocol,
                    const StatusObserver& onStatus) {
  SupervisorHooks hooks;
  // The hooks capture this call's parameters and locals by reference, so they are usable only
  // while loop is still running.
  hooks.connect = [&](const AssignResponse& a, bool reconnecting) {
    return connectSession(cfg, a, localPort, token, protocol, reconnecting, onStatus);
  };
  hooks.reassign = [&](const std::string& name) {
    // Reassignment sends an empty version string, unlike the first assignment.
    return assignTunnel(cfg, token, name, "", protocol, options_.assignTimeLimit);
  };
  hooks.sleep = options_.sleep;
  hooks.out = options_.out;
  return superviseTunnel(cfg, std::move(assignment), onStatus, hooks);
}

Status Tunnel::connectSession(const config::Config& cfg, const AssignResponse& assignment,
                              int localPort, const std::string& token, const std::string& protocol,
                              bool reconnecting, const StatusObserver& onStatus) {
  // Created on the first attempt and kept, so every reconnect reuses the same network thread and
  // io_context.
  if (!network_) network_ = std::make_shared<NetworkThread>();
  const std::string& server = assignment.ServerAddr;

  // Each run blocks this thread until the coroutine finishes on the network thread.
  Result<std::unique_ptr<net::TlsConnection>> conn =
      network_->run(dialServer(cfg, server, options_.dialTimeLimit));
  if (!conn) {
    debuglog::Error("dial failed", {{"server", server}, {"error", conn.error().text()}});
    return Error::wrap("cannot reach server " + server, conn.error());
  }

  // The coroutine takes ownership of the TLS connection, so the session is started on the network
  // thread, which owns it from then on.
  Result<std::shared_ptr<mux::MuxSession>> started = network_->run(
      [](std::unique_ptr<net::TlsConnection> tls)
          -> asio::awaitable<Result<std::shared_ptr<mux::MuxSession>>> {
        co_return mux::MuxSession::startClient(mux::makeTlsStream(std::move(tls)));
      }(std::move(*conn)));
  if (!started) {
    debuglog::Error("starting the multiplexer failed", {{"error", started.error().text()}});
    return Error::wrap("multiplexed session failed", started.error());
  }
  std::shared_ptr<mux::MuxSession> session = *started;
  // From here on, every return closes the session, including the normal return after the accept
  // loop has ended.
  SessionCloser closer(session);

  Result<std::shared_ptr<mux::MuxStream>> ctrl = mux::openStreamBlocking(session);
  if (!ctrl) {
    debuglog::Error("open control stream failed", {{"error", ctrl.error().text()}});
    return Error::wrap("cannot open control stream", ctrl.error());
  }

  Result<Handshake> handshake = buildHandshake(token, assignment, protocol, localPort);
  // Returned unwrapped because isFatal checks only the outer error. Wrapping would turn a fatal
  // token or subdomain problem into a retryable one. The same holds for the rejection at 340.
  if (!handshake) return handshake.error();
  debuglog::Debug("sending handshake", {{"handshake", handshake->forLog}});

  Result<std::string> reply =
      network_->run(readReply(*ctrl, std::move(handshake->line), options_.replyTimeLimit));
  if (!reply) {
    debuglog::Error("no response from server", {{"error", reply.error().text()}});
    return Error::wrap("no response from server", reply.error());
  }
  std::string response(trimSpace(*reply));
  debuglog::Debug("server response", {{"response", response}});
  Result<std::string> publicURL = interpretReply(response, assignment.PublicURL);
  if (!publicURL) {
    debuglog::Error("server rejected", {{"response", response}});
    return publicURL.error();
  }

  // One slot: the accept loop never waits to report, even while the notice below is running.
  auto acceptErr = std::make_shared<std::promise<Error>>();
  // The accept loop calls done once, which sets the promise exactly once. The shared_ptr keeps the
  // promise alive even after this frame has returned.
  std::future<Error> ended = acceptErr->get_future();
  asio::co_spawn(network_->io(),
                 acceptLoop(session, localPort,
                            [acceptErr](Error why) { acceptErr->set_value(std::move(why)); }),
                 asio::detached);

  // Only the first connection waits for DNS and raises the readiness notice. A reconnect just
  // prints one green line.
  if (!reconnecting) {
    waitForDNSAndNotify(cfg, *publicURL, localPort, protocol, onStatus);
  } else {
    *options_.out << "\033[32m✓ Reconnected\033[0m  " << *publicURL << "\n\n";
    options_.out->flush();
  }
  // Blocks until the accept loop ends, then returns its "tunnel closed: …" error. The closer then
  // closes the session as this frame unwinds.
  return ended.get();
}

void Tunnel::waitForDNSAndNotify(const config::Config& cfg, const std::string& publicURL,
                                 int localPort, const std::string& protocol,
                                 const StatusObserver& onStatus) {
  display::waitForDNSAndNotify(cfg.SupportEmail, publicURL, localPort, protocol, onStatus,
                               options_.readiness);
}

}  // namespace quorvane::tunnel
