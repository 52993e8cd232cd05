// Run's two hooks into the session cache.
#include "debuglog/debuglog.h"
#include "tunnel/session_cache.h"
#include "tunnel/tunnel.h"

namespace quorvane::tunnel {

void Tunnel::rememberAssignment(const config::Config& cfg, const std::string& domain,
                                const AssignResponse& assignment) {
  saveSession(cfg, domain, assignment);
}

base::Result<AssignResponse> Tunnel::fallBackToCache(const config::Config& cfg,
                                                     const std::string& domain,
                                                     const base::Error& assignError) {
  base::Result<AssignResponse> cached = loadCachedSession(cfg, domain);
  if (!cached) {
    // The cache's own reason stays private: the user needs to know why the service failed.
    debuglog::Error("assignment failed", {{"error", assignError.text()}});
    return base::Error::wrap("assignment failed", assignError);
  }
  *options_.out << "⚠ Cannot reach server (" << assignError.text() << ")\n"
                << "  Using cached session — subdomain: " << cached->Subdomain << "\n";
  options_.out->flush();
  debuglog::Error("assignment failed, using cache",
                  {{"error", assignError.text()}, {"cached_subdomain", cached->Subdomain}});
  return cached;
}

}  // namespace quorvane::tunnel
