// The entry point of the engine library: the accounts and tunnel functions behind the commands.
#include "auth/login.h"
#include "auth/token.h"
#include "cli/engine_services.h"
#include "net/open_files.h"
#include "tunnel/tunnel.h"

namespace quorvane::cli {
namespace {

base::Status runTunnel(const TunnelRequest& r) {
  net::raiseOpenFileLimit();  // every visitor costs a stream and a local connection
  tunnel::Tunnel t;
  if (r.kind == "tcp") return t.RunTCP(r.port, r.token, r.domain, r.version, nullptr);
  if (r.kind == "tls") return t.RunTLS(r.port, r.token, r.domain, r.version, nullptr);
  return t.RunHTTP(r.port, r.token, r.domain, r.version, nullptr);
}

constexpr EngineServices kServices{auth::EnsureToken, auth::StartWebLogin, runTunnel};

}  // namespace
}  // namespace quorvane::cli

extern "C" __attribute__((visibility("default"))) const quorvane::cli::EngineServices*
quorvane_engine_services() {
  return &quorvane::cli::kServices;
}
