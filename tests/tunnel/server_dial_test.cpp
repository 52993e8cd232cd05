/*
 * Tests dialServer, which opens a TLS connection to a tunnel server's "host:port" and checks its
 * certificate against a name derived from that address and the profile's base domain. dialLocal
 * starts a one-shot server on a free loopback port and dials it. The server either completes a TLS
 * handshake with a chosen certificate, recording the SNI it receives, or accepts and stays silent.
 * The cases vary SSL_CERT_FILE and QUORVANE_TLS_INSECURE to show which combinations pass
 * verification, and the silent server exercises the time limit.
 */
#include "tunnel/server_dial.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl.hpp>

#include "support/https_test_server.h"
#include "test_env.h"
#include "tls_fixture.h"

namespace quorvane::tunnel {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::testCAFile;
using quorvane::testing::testLeafCertFile;
using quorvane::testing::testLeafKeyFile;
using testing::runAsync;
using testing::ScopedEnv;

// as_tuple makes awaited operations return their error code in a tuple instead of throwing, so the
// server coroutine can simply stop on failure.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
using testing::CertFiles;
using testing::derivedNameCert;
constexpr const char* kDomain = testing::kTestBaseDomain;

struct DialOutcome {
  bool ok = false;
  std::string error;
  std::string sni;  // the name the server saw
};

// OpenSSL servername callback: copies the SNI into the string passed as arg, or an empty string
// when the client sent none, and lets the handshake go on either way.
int rememberServerName(SSL* ssl, int*, void* arg) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  *static_cast<std::string*>(arg) = name ? name : "";
  return SSL_TLSEXT_ERR_OK;
}

// The server side of one dial; shared with its coroutine, which may outlive the dial.
struct LocalServer {
  // Port 0 lets the system pick a free port, which dialLocal reads back through local_endpoint.
  LocalServer(asio::any_io_executor ex)
      : acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0}),
        ctx(asio::ssl::context::tls_server) {}
  asio::ip::tcp::acceptor acceptor;
  asio::ssl::context ctx;
  std::string sni;
  // Holds the accepted socket open without reading, so the dialing side waits for a TLS reply that
  // never comes.
  std::optional<asio::ip::tcp::socket> silent;
};

// One TLS server handshake on 127.0.0.1 (or a silent TCP accept), and a dialServer to it.
asio::awaitable<DialOutcome> dialLocal(const CertFiles* cert, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  // Shared because the detached coroutine captures it and may still run after dialLocal returns,
  // so sni and the silent socket stay valid for both sides.
  auto server = std::make_shared<LocalServer>(ex);
  auto port = server->acceptor.local_endpoint().port();
  if (cert) {
    server->ctx.use_certificate_chain_file(cert->cert);
    server->ctx.use_private_key_file(cert->key, asio::ssl::context::pem);
    // The callback and its argument are installed only when serving TLS, so in the silent case sni
    // stays empty.
    SSL_CTX_set_tlsext_servername_callback(server->ctx.native_handle(), rememberServerName);
    SSL_CTX_set_tlsext_servername_arg(server->ctx.native_handle(), &server->sni);
  }
  asio::co_spawn(
      ex,
      [server, tls = cert != nullptr]() -> asio::awaitable<void> {
        auto [ec, sock] = co_await server->acceptor.async_accept(kNoThrow);
        if (ec) co_return;
        if (!tls) {
          server->silent.emplace(std::move(sock));  // accepts and never answers
          co_return;
        }
        asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(sock), server->ctx);
        // The server's handshake result is ignored; success or failure is judged from the dial's
        // side.
        co_await stream.async_handshake(asio::ssl::stream_base::server, kNoThrow);
      },
      asio::detached);
  config::Config cfg;
  cfg.BaseDomain = kDomain;
  auto conn = co_await dialServer(cfg, "127.0.0.1:" + std::to_string(port), limit);
  DialOutcome outcome;
  outcome.ok = conn.ok();
  if (!conn) outcome.error = conn.error().text();
  outcome.sni = server->sni;
  // Closing the acceptor cancels an accept still pending when the dial never connected, letting
  // the coroutine end.
  server->acceptor.close();
  co_return outcome;
}

TEST(DialServer, DerivesTheServerName) {
  // serverHostname drops any ":port", replaces each dot with a dash and appends "." plus the base
  // domain.
  EXPECT_EQ(serverHostname("203.0.113.7:7000", "B"), "203-0-113-7.B");
  EXPECT_EQ(serverHostname("tunnel.example.net", "quorvane.net"), "tunnel-example-net.quorvane.net");
}

TEST(DialServer, VerifiesTheDerivedNameUnlessInsecureIsExactlyOne) {
  const CertFiles localhostCert{testLeafCertFile(), testLeafKeyFile()};
  struct Case {
    const char* what;
    const CertFiles* cert;
    const char* certFile;  // SSL_CERT_FILE
    const char* insecure;  // QUORVANE_TLS_INSECURE
    bool wantOk;
  };
  const std::string ca = testCAFile();
  // Only the exact value "1" turns verification off; "true" and " 1" still fail on a name
  // mismatch. With SSL_CERT_FILE at /dev/null no root is trusted, so even the matching certificate
  // fails unless insecure is "1".
  const Case cases[] = {
      {"trusted, name matches", &derivedNameCert(), ca.c_str(), nullptr, true},
      {"name does not match", &localhostCert, ca.c_str(), nullptr, false},
      {"mismatch, insecure 1", &localhostCert, ca.c_str(), "1", true},
      {"mismatch, insecure true", &localhostCert, ca.c_str(), "true", false},
      {"mismatch, insecure ' 1'", &localhostCert, ca.c_str(), " 1", false},
      {"untrusted root", &derivedNameCert(), "/dev/null", nullptr, false},
      {"untrusted root, insecure 1", &derivedNameCert(), "/dev/null", "1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv certFile("SSL_CERT_FILE", c.certFile);
    ScopedEnv insecure("QUORVANE_TLS_INSECURE", c.insecure);
    DialOutcome got = runAsync(dialLocal(c.cert, 5s));
    EXPECT_EQ(got.ok, c.wantOk) << got.error;
    // The derived name is sent as SNI in every case, including when verification is off.
    EXPECT_EQ(got.sni, "127-0-0-1.tunnel.test");
  }
}

TEST(DialServer, SilentServerEndsTheDialAtTheTimeLimit) {
  // The outer 5 second bound only guards against a hang; the 150 ms dial limit must end the dial
  // first with an "i/o timeout" error.
  DialOutcome got = runAsync(dialLocal(nullptr, 150ms), 5s);
  EXPECT_FALSE(got.ok);
  EXPECT_NE(got.error.find("i/o timeout"), std::string::npos) << got.error;
}

}  // namespace
}  // namespace quorvane::tunnel
