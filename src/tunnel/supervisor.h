#pragma once
// The reconnect supervisor: connection attempts one after another, the first at once, each later
// one after a growing delay, with a fresh assignment before every third retry. Runs on the thread
// that called Run; sleeping blocks that thread and nothing else waits on it.
#include <chrono>
#include <functional>
#include <ostream>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "tunnel/assign.h"

namespace quorvane::tunnel {

// What the supervisor acts through, so that a whole run can be driven without sockets or sleeps.
struct SupervisorHooks {
  // One connection attempt; `reconnecting` is false only for the run's first.
  std::function<base::Status(const AssignResponse& assignment, bool reconnecting)> connect;
  // A fresh assignment for the subdomain in use (asked for with an empty version).
  std::function<base::Result<AssignResponse>(const std::string& name)> reassign;
  std::function<void(std::chrono::nanoseconds)> sleep;
  std::ostream* out = nullptr;
};

inline constexpr int kMaxReconnectAttempts = 20;

// Returns no error when an attempt does, the wrapped error of a fatal attempt, or "tunnel closed:
// max reconnect attempts reached" once the attempt budget is spent. With an observer there is
// one attempt, reported to it instead of the terminal.
base::Status superviseTunnel(const config::Config& cfg, AssignResponse assignment,
                             const std::function<void(const std::string&)>& onStatus,
                             const SupervisorHooks& hooks);

}  // namespace quorvane::tunnel
