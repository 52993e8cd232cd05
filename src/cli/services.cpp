// The real profile, accounts and engine behind the commands. Accounts and engine are loaded from
// the engine library on first use.
#include "cli/commands.h"
#include "cli/engine_services.h"
#include "platform/dynamic_library.h"

namespace quorvane::cli {
namespace {

base::Result<const EngineServices*> engine() {
  static const base::Result<const EngineServices*> loaded = []() -> base::Result<const EngineServices*> {
    auto symbol = platform::loadSymbolBesideExecutable(kEngineLibrary, kEngineEntry);
    if (!symbol) return base::Error::wrap("cannot load the tunnel engine", symbol.error());
    using Entry = const EngineServices* (*)();
    return reinterpret_cast<Entry>(*symbol)();
  }();
  return loaded;
}

base::Status runTunnel(const TunnelRequest& request) {
  auto e = engine();
  if (!e) return e.error();
  return (*e)->runTunnel(request);
}

base::Result<auth::TokenResult> ensureToken(const std::string& baseURL) {
  auto e = engine();
  if (!e) return e.error();
  return (*e)->ensureToken(baseURL);
}

base::Result<auth::TokenResult> startWebLogin(const std::string& baseURL) {
  auto e = engine();
  if (!e) return e.error();
  return (*e)->startWebLogin(baseURL);
}

}  // namespace

Services defaultServices() { return {config::Load, ensureToken, startWebLogin, runTunnel}; }

}  // namespace quorvane::cli
