/*
 * Each wrapper spawns the session's coroutine on the session's executor with use_future and blocks
 * in get() until it ends. The lambda's copy of the shared pointer keeps the session alive until
 * then.
 */
#include "mux/mux_blocking.h"

namespace quorvane::mux {

base::Result<std::shared_ptr<MuxStream>> openStreamBlocking(const std::shared_ptr<MuxSession>& session) {
  // An error from openStream comes back in the Result. get() rethrows only an exception that
  // escaped the coroutine.
  return asio::co_spawn(
             session->executor(), [session] { return session->openStream(); }, asio::use_future)
      .get();
}

base::Result<std::shared_ptr<MuxStream>> acceptStreamBlocking(const std::shared_ptr<MuxSession>& session) {
  return asio::co_spawn(
             session->executor(), [session] { return session->acceptStream(); }, asio::use_future)
      .get();
}

void closeBlocking(const std::shared_ptr<MuxSession>& session) {
  // Returns only after close() has seen all three session loops stop.
  asio::co_spawn(session->executor(), [session] { return session->close(); }, asio::use_future).get();
}

}  // namespace quorvane::mux
