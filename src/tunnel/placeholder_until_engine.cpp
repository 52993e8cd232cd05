// Temporary: lets the command line link while the engine is being written.
#include "tunnel/tunnel.h"

namespace quorvane::tunnel {
// Ignores all of its arguments and always fails with the same error. As a result, every entry
// point in this file returns that error without touching the network or the session cache.
base::Status Tunnel::Run(int, const std::string&, const std::string&, const std::string&,
                         const std::string&, const StatusObserver&) {
  return base::Error("engine not built yet");
}
// Each protocol method only fixes the protocol name and forwards everything else to Run.
base::Status Tunnel::RunHTTP(int p, const std::string& t, const std::string& d,
                             const std::string& v, const StatusObserver& o) {
  return Run(p, t, d, v, "http", o);
}
base::Status Tunnel::RunTCP(int p, const std::string& t, const std::string& d,
                            const std::string& v, const StatusObserver& o) {
  return Run(p, t, d, v, "tcp", o);
}
base::Status Tunnel::RunTLS(int p, const std::string& t, const std::string& d,
                            const std::string& v, const StatusObserver& o) {
  return Run(p, t, d, v, "tls", o);
}
// Has nothing to release.
void Tunnel::Stop() {}
}  // namespace quorvane::tunnel
