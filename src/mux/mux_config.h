#pragma once
// Settings of one multiplexed session. Every time limit is a value so tests can shrink it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace quorvane::mux {

// Receives whole log lines, each ending in a line feed.
using LogSink = std::function<void(std::string_view line)>;

// Writes each line to standard error.
LogSink standardErrorSink();

struct MuxConfig {
  // Capacity of the accept queue, and the number of streams this side may have awaiting the
  // peer's acknowledgement.
  int acceptBacklog = 256;
  bool keepAliveEnabled = true;
  std::chrono::milliseconds keepAliveInterval{30'000};
  // Limit for getting a frame written, and for the answer to a ping.
  std::chrono::milliseconds writeTimeout{10'000};
  // The receive window that window updates restore.
  std::uint32_t maxStreamWindow = 262'144;
  // Not positive: no limit.
  std::chrono::milliseconds streamOpenTimeout{75'000};
  // Not positive: no limit.
  std::chrono::milliseconds streamCloseTimeout{300'000};
  LogSink logOutput = standardErrorSink();
};

// Success when the settings can run a session; otherwise the reason.
base::Status validate(const MuxConfig& config);

}  // namespace quorvane::mux
