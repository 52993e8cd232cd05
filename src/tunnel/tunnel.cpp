/*
 * Implements the Tunnel entry points. Run loads the profile, starts debug logging, asks the
 * service for an assignment, and hands it to loop. A successful assignment is remembered in the
 * session cache under the requested domain. A non-fatal failure falls back to that cache only when
 * there is no observer. The protocol methods call Run with a fixed protocol name.
 */
#include "tunnel/tunnel.h"

#include "debuglog/debuglog.h"

namespace quorvane::tunnel {

using base::Error;
using base::Result;
using base::Status;

Tunnel::Tunnel(TunnelOptions options) : options_(std::move(options)) {}

Status Tunnel::Run(int port, const std::string& token, const std::string& domain,
                   const std::string& version, const std::string& protocol,
                   const StatusObserver& onStatus) {
  // Loaded through the injected loader on every Run, so tests can supply their own profile.
  config::Config cfg = options_.loadProfile();
  debuglog::Init(cfg.BaseURL, token);
  debuglog::Debug("starting tunnel", {{"port", std::int64_t{port}},
                                      {"domain", domain},
                                      {"version", version},
                                      {"protocol", protocol}});
  // An empty protocol becomes http, and that value is what is assigned and passed to loop.
  std::string kind = protocol.empty() ? "http" : protocol;
  if (onStatus) onStatus("Connecting...");

  Result<AssignResponse> assigned =
      assignTunnel(cfg, token, domain, version, kind, options_.assignTimeLimit);
  if (assigned) {
    rememberAssignment(cfg, domain, *assigned);
  } else {
    Error failure = assigned.error();
    // A fatal failure ends Run with the wrapped error and never reaches the cache.
    if (isFatal(failure)) return failure.unwrapFatal();
    // With an observer, the failure is returned wrapped instead of falling back to a cached
    // assignment.
    if (onStatus) return Error::wrap("assignment failed", failure);
    assigned = fallBackToCache(cfg, domain, failure);
    // A cache miss or an expired entry ends Run with the error that fallBackToCache gives.
    if (!assigned) return assigned.error();
  }

  const AssignResponse& a = *assigned;
  debuglog::Debug("assigned", {{"server", a.ServerAddr},
                               {"subdomain", a.Subdomain},
                               {"public_port", a.PublicPort},
                               {"public_url", a.PublicURL}});
  return loop(cfg, a, port, token, kind, onStatus);
}

Status Tunnel::RunHTTP(int port, const std::string& token, const std::string& domain,
                       const std::string& version, const StatusObserver& onStatus) {
  return Run(port, token, domain, version, "http", onStatus);
}

Status Tunnel::RunTCP(int port, const std::string& token, const std::string& domain,
                      const std::string& version, const StatusObserver& onStatus) {
  return Run(port, token, domain, version, "tcp", onStatus);
}

Status Tunnel::RunTLS(int port, const std::string& token, const std::string& domain,
                      const std::string& version, const StatusObserver& onStatus) {
  return Run(port, token, domain, version, "tls", onStatus);
}

// Nothing to stop before a connection to a tunnel server exists.
void Tunnel::Stop() {}

}  // namespace quorvane::tunnel
