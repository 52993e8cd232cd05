#pragma once
// The assignment request to the service: which tunnel server to use, and under which name.
#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "config/config.h"

namespace quorvane::tunnel {

// What the service assigned for one tunnel. Fields the reply leaves out stay empty or zero.
struct AssignResponse {
  std::string ServerAddr;  // host:port of the tunnel server
  std::string Subdomain;   // as assigned; may differ from the name asked for
  std::int64_t PublicPort = 0;
  std::string PublicURL;
  std::string Message;  // carried, never shown
  std::string Error;    // non-empty: the service refused
};

// A service that accepts the request and never answers would otherwise hold the run forever.
inline constexpr std::chrono::milliseconds kAssignTimeLimit = std::chrono::seconds(30);

// Asks the service for a tunnel. Refusals and "client outdated" come back as fatal errors (no
// retry, no cached fallback); an unreachable service or an undecodable reply do not.
base::Result<AssignResponse> assignTunnel(const config::Config& cfg, const std::string& token,
                                          const std::string& domain, const std::string& version,
                                          const std::string& protocol,
                                          std::chrono::milliseconds timeLimit = kAssignTimeLimit);

// An error that must end the run: no retry, no session cache. Its text is the wrapped error's.
inline base::Error fatalError(base::Error cause) { return base::Error::fatal(std::move(cause)); }
// True only when `err` itself is fatal; wrapped causes are not searched.
inline bool isFatal(const base::Error& err) { return err.isFatal(); }

}  // namespace quorvane::tunnel
