#pragma once
// The tunnel engine's front door: one Tunnel per expose command; Run is called once on it and
// returns only when the tunnel is finished for good.
#include <functional>
#include <string>

#include "base/error.h"

namespace quorvane::tunnel {

// Receives one-line status texts instead of terminal output; called on the thread running Run.
using StatusObserver = std::function<void(const std::string&)>;

class Tunnel {
 public:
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
};

}  // namespace quorvane::tunnel
