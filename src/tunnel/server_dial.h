#pragma once
// The TLS connection to an assigned tunnel server. Runs on the network thread.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "base/error.h"
#include "config/config.h"
#include "net/tls_dial.h"

namespace quorvane::tunnel {

// The name the server's certificate is issued for: the host part of `serverAddr` (before its
// first ':') with every '.' as '-', then '.', then the base domain.
std::string serverHostname(std::string_view serverAddr, std::string_view baseDomain);

// Connects to `serverAddr` itself and completes the TLS handshake with the derived name for
// server-name indication and verification. Verification is off exactly when the environment
// variable QUORVANE_TLS_INSECURE is "1", read at every dial. `timeLimit` bounds the TCP connect
// and the handshake together, so a server that accepts and stays silent cannot hold an attempt.
asio::awaitable<base::Result<std::unique_ptr<net::TlsConnection>>> dialServer(
    const config::Config& cfg, std::string serverAddr, std::chrono::milliseconds timeLimit);

}  // namespace quorvane::tunnel
