#pragma once
// The server's settings, all from the command line, and the parser that fills them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "build_settings.h"

namespace quorvane::server {

struct PortRange {
  std::uint16_t first = 20000;
  std::uint16_t last = 20999;
};

struct ServerOptions {
  std::string listenAddress = "127.0.0.1";  // every listener binds here
  std::uint16_t apiPort = 8787;
  std::uint16_t tunnelPort = 7000;
  std::uint16_t httpPort = 8080;
  std::uint16_t tlsPort = 8443;
  PortRange tcpPorts;
  // Public base domain: tunnel URLs are <subdomain>.<domain>; tcp tunnels use <domain> as host.
  std::string domain = "localhost";
  // The clients' base domain: they check the tunnel server's certificate against
  // <tunnel host with dashes>.<serverDomain>.
  std::string serverDomain = build::kBaseDomain;
  // Host put into server_addr; empty means the listen address (loopback for a wildcard).
  std::string tunnelHost;
  // Extra names for the API certificate besides localhost and the loopback addresses.
  std::vector<std::string> apiNames;
  std::filesystem::path stateDir;
  std::vector<std::string> tokens;  // accepted as they are, beside issued ones
  std::string minVersion;           // empty: every version accepted
  // How long a peer may take for a request head, a TLS handshake or the tunnel handshake.
  std::chrono::milliseconds stallTimeout{30000};
  // How long a signed-in device code waits for its poll, and an unapproved one for approval.
  std::chrono::milliseconds deviceCodeLifetime{std::chrono::minutes(10)};

  // The host of server_addr as clients see it.
  std::string advertisedTunnelHost() const;
};

// Parsed settings, or a request for the help text.
struct ParsedArgs {
  std::optional<ServerOptions> options;  // none: print helpText() and exit 0
};

base::Result<ParsedArgs> parseArgs(const std::vector<std::string>& args);
std::string helpText();

}  // namespace quorvane::server
