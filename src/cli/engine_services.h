#pragma once
// What the command line needs from the network-backed modules (accounts and the tunnel engine).
// They live in a shared library loaded only when a command needs them, so that help, version
// and completion start without loading the TLS and HTTP libraries.
#include <string>

#include "auth/token.h"
#include "base/error.h"

namespace quorvane::cli {

// One tunnel to run, as the expose handler hands it to the engine.
struct TunnelRequest {
  std::string kind;  // "http", "tcp" or "tls"
  int port = 0;
  std::string token;
  std::string domain;
  std::string version;
};

struct EngineServices {
  base::Result<auth::TokenResult> (*ensureToken)(const std::string& baseURL);
  base::Result<auth::TokenResult> (*startWebLogin)(const std::string& baseURL);
  base::Status (*runTunnel)(const TunnelRequest& request);
};

inline constexpr const char* kEngineLibrary = "libquorvane-engine.so";
// extern "C" const EngineServices* quorvane_engine_services();
inline constexpr const char* kEngineEntry = "quorvane_engine_services";

}  // namespace quorvane::cli
