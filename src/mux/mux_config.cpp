/*
 * Supplies the default log sink and the checks that MuxSession's factories apply before they build
 * a session.
 */
#include "mux/mux_config.h"

#include <cstdio>

namespace quorvane::mux {

LogSink standardErrorSink() {
  return [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    // Flushed after every line so that each log line appears at once.
    std::fflush(stderr);
  };
}

base::Status validate(const MuxConfig& config) {
  if (config.acceptBacklog <= 0) return base::Error("backlog must be positive");
  // Only zero is rejected here; a negative interval passes.
  if (config.keepAliveInterval.count() == 0) return base::Error("keep-alive interval must not be zero");
  // 262144 is the default, so a default MuxConfig passes this check.
  if (config.maxStreamWindow < 262'144) return base::Error("max stream window must be at least 262144");
  // An empty function is refused because MuxSession::log calls the sink without checking.
  if (!config.logOutput) return base::Error("a log output must be set");
  return {};
}

}  // namespace quorvane::mux
