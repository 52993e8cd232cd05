#pragma once
// TLS client connections on the network thread. Trust comes from OpenSSL's default verify
// paths, which honour SSL_CERT_FILE and SSL_CERT_DIR.
#include <chrono>
#include <memory>
#include <string>

#include <asio.hpp>

#include "base/error.h"
#include "net/tls_connection.h"

namespace quorvane::net {

struct TlsDialOptions {
  // Sent for server-name indication and, when verifying, matched against the certificate.
  std::string serverName;
  // Off: no certificate check of any kind.
  bool verify = true;
  // Bounds the TCP connect and the handshake together; zero means no limit.
  std::chrono::milliseconds timeout{30'000};
};

// Connects to `address` ("host:port"; the server name is not looked up) and completes the TLS
// client handshake.
asio::awaitable<base::Result<std::unique_ptr<TlsConnection>>> tlsDial(std::string address,
                                                                      TlsDialOptions options);

}  // namespace quorvane::net
