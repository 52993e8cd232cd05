#pragma once
// Forwarding: every stream the tunnel server opens is joined to a fresh connection to the local
// service, bytes copied both ways until either side ends. Coroutines on the network thread.
#include <functional>
#include <memory>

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

// Joins one stream to a new connection to localhost:<localPort> (every address localhost
// resolves to is tried). A refused local connection just closes the stream. There is no
// half-close: the first direction to end closes the local connection, then the stream.
asio::awaitable<void> handleStream(std::shared_ptr<mux::MuxStream> stream, int localPort);

}  // namespace quorvane::tunnel
