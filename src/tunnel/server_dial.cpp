/*
 * Derives the certificate name for a tunnel server from its address and opens a TLS connection to
 * that address. serverHostname keeps the host part and joins it to the configured base domain.
 * dialServer uses that name for both server-name indication and verification, logs the attempt,
 * and hands the dial result back to the caller unchanged.
 */
#include "tunnel/server_dial.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "debuglog/debuglog.h"

namespace quorvane::tunnel {

std::string serverHostname(std::string_view serverAddr, std::string_view baseDomain) {
  std::string ip(serverAddr.substr(0, serverAddr.find(':')));
  std::replace(ip.begin(), ip.end(), '.', '-');
  return ip + "." + std::string(baseDomain);
}

asio::awaitable<base::Result<std::unique_ptr<net::TlsConnection>>> dialServer(
    const config::Config& cfg, std::string serverAddr, std::chrono::milliseconds timeLimit) {
  std::string ip(std::string_view(serverAddr).substr(0, serverAddr.find(':')));
  std::string hostname = serverHostname(serverAddr, cfg.BaseDomain);
  debuglog::Debug("dialing server",
                  {{"server_addr", serverAddr}, {"ip", ip}, {"hostname", hostname}, {"tls", true}});
  // Read on each call, so a change to the variable affects the next dial. Unset, or any value
  // other than exactly "1", keeps verification on.
  const char* insecure = std::getenv("QUORVANE_TLS_INSECURE");
  net::TlsDialOptions options;
  options.serverName = hostname;
  options.verify = insecure == nullptr || std::strcmp(insecure, "1") != 0;
  options.timeout = timeLimit;
  base::Result<std::unique_ptr<net::TlsConnection>> conn =
      co_await net::tlsDial(serverAddr, std::move(options));
  // The failure is only logged here; the caller receives the same Result.
  if (!conn) {
    debuglog::Error("tls dial failed",
                    {{"server_addr", serverAddr}, {"error", conn.error().text()}});
  }
  co_return conn;
}

}  // namespace quorvane::tunnel
