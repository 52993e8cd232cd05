#pragma once
// TLS client connections on the network thread (Asio over OpenSSL). Trust comes from OpenSSL's
// default verify paths, which honour SSL_CERT_FILE and SSL_CERT_DIR.
#include <chrono>
#include <memory>
#include <string>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include "base/error.h"

namespace quorvane::net {

using TlsSocket = asio::ssl::stream<asio::ip::tcp::socket>;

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
asio::awaitable<base::Result<std::unique_ptr<TlsSocket>>> tlsDial(std::string address,
                                                                  TlsDialOptions options);

}  // namespace quorvane::net
