// The real profile, accounts and engine behind the commands: the only place where the command
// line reaches the network-backed modules.
#include "auth/login.h"
#include "auth/token.h"
#include "cli/commands.h"
#include "tunnel/tunnel.h"

namespace quorvane::cli {
namespace {

base::Status runEngine(const TunnelRequest& r) {
  tunnel::Tunnel t;
  if (r.kind == "tcp") return t.RunTCP(r.port, r.token, r.domain, r.version, nullptr);
  if (r.kind == "tls") return t.RunTLS(r.port, r.token, r.domain, r.version, nullptr);
  return t.RunHTTP(r.port, r.token, r.domain, r.version, nullptr);
}

base::Result<auth::TokenResult> ensureToken(const std::string& baseURL) {
  return auth::EnsureToken(baseURL);
}

base::Result<auth::TokenResult> startWebLogin(const std::string& baseURL) {
  return auth::StartWebLogin(baseURL);
}

}  // namespace

Services defaultServices() { return {config::Load, ensureToken, startWebLogin, runEngine}; }

}  // namespace quorvane::cli
