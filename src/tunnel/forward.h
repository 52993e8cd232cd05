#pragma once
// Forwarding: every stream the tunnel server opens is joined to a fresh connection to the local
// service, bytes copied both ways until either side ends. Coroutines on the network thread.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio.hpp>

#include "base/error.h"
#include "mux/mux_session.h"
#include "mux/mux_stream.h"

namespace quorvane::tunnel {

// Called once, on the network thread, with the error that ended the loop.
using AcceptDone = std::function<void(base::Error)>;

// Accepts streams until the session can give no more, serving each with handleStream at once;
// then reports "tunnel closed: <cause>" through `done`.
asio::awaitable<void> acceptLoop(std::shared_ptr<mux::MuxSession> session, int localPort,
                                 AcceptDone done);

// localhost:<port> as the platform resolves it, every address tried in turn. The resolver's
// answer is kept for a second: a burst of visitors would otherwise ask it (a thread hop and
// several file reads) once per connection. When no kept address accepts, it is asked again at
// once, so a service that moved to the other address family is still found.
class LocalService {
 public:
  explicit LocalService(int port) : port_(std::to_string(port)) {}
  asio::awaitable<base::Result<asio::ip::tcp::socket>> connect();

 private:
  std::string port_;
  std::vector<asio::ip::tcp::endpoint> addresses_;
  std::chrono::steady_clock::time_point resolvedAt_{};
};

// Joins one stream to a new connection to the local service. A refused local connection just
// closes the stream. There is no half-close: the first direction to end closes the local
// connection, then the stream.
asio::awaitable<void> handleStream(std::shared_ptr<mux::MuxStream> stream,
                                   std::shared_ptr<LocalService> local);

}  // namespace quorvane::tunnel
