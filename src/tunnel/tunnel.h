#pragma once
// The tunnel engine's front door: one Tunnel per expose command; Run is called once on it and
// returns only when the tunnel is finished for good. Everything runs on the calling thread.
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "config/config.h"
#include "display/readiness.h"
#include "tunnel/assign.h"

namespace quorvane::tunnel {

// Receives one-line status texts instead of terminal output; called on the thread running Run.
using StatusObserver = std::function<void(const std::string&)>;

// Where the engine's environment and time limits come from; tests point it at a local service
// and shrink the limits.
struct TunnelOptions {
  std::function<config::Config()> loadProfile = config::Load;
  std::chrono::milliseconds assignTimeLimit = kAssignTimeLimit;
  // A server that accepts and stays silent would otherwise hold a connection attempt forever.
  std::chrono::milliseconds dialTimeLimit = std::chrono::seconds(30);
  std::chrono::milliseconds replyTimeLimit = std::chrono::seconds(30);
  std::function<void(std::chrono::nanoseconds)> sleep = [](std::chrono::nanoseconds d) {
    std::this_thread::sleep_for(d);
  };
  display::ReadinessOptions readiness;
  std::ostream* out = &std::cout;
};

class NetworkThread;

class Tunnel {
 public:
  explicit Tunnel(TunnelOptions options = {});

  base::Status Run(int port, const std::string& token, const std::string& domain,
                   const std::string& version, const std::string& protocol,
                   const StatusObserver& onStatus);
  base::Status RunHTTP(int port, const std::string& token, const std::string& domain,
                       const std::string& version, const StatusObserver& onStatus);
  base::Status RunTCP(int port, const std::string& token, const std::string& domain,
                      const std::string& version, const StatusObserver& onStatus);
  base::Status RunTLS(int port, const std::string& token, const std::string& domain,
                      const std::string& version, const StatusObserver& onStatus);
  void Stop();

 private:
  // Session cache hooks of Run: keep each fresh assignment under the name asked for, and supply
  // one when the service cannot be used (only without an observer, never after a refusal).
  void rememberAssignment(const config::Config& cfg, const std::string& domain,
                          const AssignResponse& assignment);
  base::Result<AssignResponse> fallBackToCache(const config::Config& cfg,
                                               const std::string& domain,
                                               const base::Error& assignError);

  // Keeps the tunnel up from its first assignment until it ends for good; Run's last step.
  base::Status loop(const config::Config& cfg, AssignResponse assignment, int localPort,
                    const std::string& token, const std::string& protocol,
                    const StatusObserver& onStatus);

  // One connection attempt: dial, multiplexer, handshake, forwarding until the connection ends.
  base::Status connectSession(const config::Config& cfg, const AssignResponse& assignment,
                              int localPort, const std::string& token, const std::string& protocol,
                              bool reconnecting, const StatusObserver& onStatus);
  void waitForDNSAndNotify(const config::Config& cfg, const std::string& publicURL, int localPort,
                           const std::string& protocol, const StatusObserver& onStatus);

  TunnelOptions options_;
  std::shared_ptr<NetworkThread> network_;  // started by the first connection attempt
};

}  // namespace quorvane::tunnel
