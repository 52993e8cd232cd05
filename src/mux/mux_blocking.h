#pragma once
// For threads other than the network thread: each call hands the work to the session's thread
// and blocks until it is done. Never call these on the network thread itself (it would wait on
// itself).
#include <memory>

#include "base/error.h"
#include "mux/mux_session.h"

namespace quorvane::mux {

base::Result<std::shared_ptr<MuxStream>> openStreamBlocking(const std::shared_ptr<MuxSession>& session);
base::Result<std::shared_ptr<MuxStream>> acceptStreamBlocking(const std::shared_ptr<MuxSession>& session);
void closeBlocking(const std::shared_ptr<MuxSession>& session);

}  // namespace quorvane::mux
