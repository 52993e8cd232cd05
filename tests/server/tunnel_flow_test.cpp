// The server end to end inside one process: the HTTPS API through the real HTTPS client, a
// minimal tunnel client on the project's own multiplexer (client role), and visitors on the
// public http, tcp and tls listeners. The client side echoes every stream, so a visitor gets back
// exactly the bytes it sent.
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <gtest/gtest.h>

#include "base/json.h"
#include "mux/mux_session.h"
#include "net/http_client.h"
#include "net/tls_connection.h"
#include "server/server.h"

namespace quorvane::server {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using mux::kNoThrow;

// Upper bound for any single client-side wait, used by run() and by HTTPS requests, so a hung step
// fails the test instead of blocking it.
constexpr auto kLimit = 10s;

// What the test knows of one tunnel: the fields returned by assignment, plus the handshake reply
// and the client mux session once connected.
struct Tunnel {
  std::string subdomain;
  int publicPort = 0;
  std::string publicUrl;
  std::string reply;  // the server's answer to the handshake, trimmed
  std::shared_ptr<mux::MuxSession> session;
};

// Each chunk is written back before the read status is checked, so bytes that arrive together with
// the end of the stream are still echoed before the stream is closed.
asio::awaitable<void> echo(std::shared_ptr<mux::MuxStream> stream) {
  char buf[4096];
  while (true) {
    mux::IoResult r = co_await stream->read(asio::buffer(buf));
    if (r.count > 0) (void)co_await stream->write(asio::buffer(buf, r.count));
    if (!r.ok()) break;
  }
  (void)co_await stream->close();
}

// Echoes every stream the server opens on this session, each on its own coroutine. It returns once
// acceptStream fails, as it does after the session is closed.
asio::awaitable<void> echoStreams(std::shared_ptr<mux::MuxSession> session) {
  while (true) {
    base::Result<std::shared_ptr<mux::MuxStream>> stream = co_await session->acceptStream();
    if (!stream) co_return;
    asio::co_spawn(session->executor(), echo(*stream), asio::detached);
  }
}

class TunnelFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory holds the server's state, including the CA file that both the HTTPS client and
    // the tunnel client trust.
    char pattern[] = "/tmp/qv-server-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ServerOptions o;
    // Port 0 lets the system pick free ports; the tests rely on options() reporting the ports
    // actually bound.
    o.apiPort = o.tunnelPort = o.httpPort = o.tlsPort = 0;
    // TCP tunnels get their public port from this range, which TcpTunnelGetsItsOwnPort checks.
    o.tcpPorts = {41000, 41999};
    o.stateDir = dir_ / "state";
    o.tokens = {"known-token"};
    // Clients reporting an older version are refused with 426, which AssignmentRefusals checks.
    o.minVersion = "v0.3.0";
    o.stallTimeout = 2s;
    mux::MuxConfig muxConfig;
    muxConfig.logOutput = [](std::string_view) {};
    // The log callback can run on the server thread while the test thread reads logs(), so both
    // sides take logMutex_.
    auto created = Server::create(o, [this](std::string_view line) {
      std::lock_guard lock(logMutex_);
      logs_ += std::string(line) + "\n";
    }, muxConfig);
    ASSERT_TRUE(created) << created.error().text();
    server_ = std::move(*created);
    ASSERT_TRUE(server_->start());
    // The server loop and the client io_context each run on their own thread. clientWork_ keeps
    // clientIo_.run() from returning while no work is queued.
    serverThread_ = std::thread([this] { server_->run(); });
    clientThread_ = std::thread([this] { clientIo_.run(); });
    // Points the HTTPS client at the server's CA so post() can verify the API certificate.
    setenv("SSL_CERT_FILE", server_->state().caPath().c_str(), 1);
  }

  void TearDown() override {
    // Sessions end cleanly on both sides, so nothing is left holding the other alive.
    if (clientThread_.joinable()) {
      // Client sessions are closed on the client thread, where they live, before the server is
      // stopped.
      run([this]() -> asio::awaitable<bool> {
        for (auto& s : clientSessions_) co_await s->close();
        clientSessions_.clear();
        co_return true;
      }());
    }
    if (server_) server_->stop();
    if (serverThread_.joinable()) serverThread_.join();
    // Dropping the work guard and stopping the context lets clientIo_.run() return, so the client
    // thread can be joined.
    clientWork_.reset();
    clientIo_.stop();
    if (clientThread_.joinable()) clientThread_.join();
    unsetenv("SSL_CERT_FILE");
    std::filesystem::remove_all(dir_);
  }

  const ServerOptions& options() const { return server_->options(); }

  // Runs `work` on the client thread and waits for it, failing instead of hanging.
  template <typename T>
  T run(asio::awaitable<T> work) {
    // use_future lets the test thread block on a coroutine running on clientIo_; an exception
    // thrown inside it is rethrown by get().
    std::future<T> f = asio::co_spawn(clientIo_, std::move(work), asio::use_future);
    if (f.wait_for(kLimit) != std::future_status::ready) {
      ADD_FAILURE() << "timed out; server log:\n" << logs();
      // Throwing ends the current test after the failure and the server log are recorded, since
      // there is no value to return.
      throw std::runtime_error("timeout");
    }
    return f.get();
  }

  std::string logs() {
    std::lock_guard lock(logMutex_);
    return logs_;
  }

  net::HttpResponse post(const std::string& path, net::FormFields fields) {
    auto r = net::postForm("https://localhost:" + std::to_string(options().apiPort) + path,
                           std::move(fields), {.timeout = kLimit});
    EXPECT_TRUE(r) << r.error().text();
    // A failed request yields an empty response, so callers go on and report their own mismatching
    // expectations.
    return r ? *r : net::HttpResponse{};
  }

  base::Json postJson(const std::string& path, net::FormFields fields, long* status = nullptr) {
    net::HttpResponse r = post(path, std::move(fields));
    if (status != nullptr) *status = r.status;
    return base::Json::parse(r.body, nullptr, false);
  }

  std::string guestToken() {
    // The fixed fingerprint means every call gets the same guest token, as the last test checks.
    return postJson("/auth/guest", {{"fingerprint", std::string(64, 'c')}})["api_token"];
  }

  Tunnel assign(const std::string& token, const std::string& name, const std::string& type) {
    long status = 0;
    base::Json j = postJson("/tunnels/assign",
                            {{"token", token}, {"name", name}, {"version", "v0.3.7"}, {"type", type}},
                            &status);
    EXPECT_EQ(status, 200) << j.dump();
    Tunnel t;
    // On a refused assignment the returned Tunnel keeps an empty subdomain and port 0.
    if (!j.is_object() || !j.contains("subdomain")) return t;
    t.subdomain = j["subdomain"];
    t.publicPort = j["public_port"];
    t.publicUrl = j["public_url"];
    EXPECT_EQ(j["server_addr"], "127.0.0.1:" + std::to_string(options().tunnelPort));
    return t;
  }

  // Dials the tunnel server as the client does (TLS with the derived name, checked against the
  // server's CA), opens the control stream, sends `line` and reads one reply.
  asio::awaitable<Tunnel> connect(std::string line) {
    auto ex = co_await asio::this_coro::executor;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.load_verify_file(server_->state().caPath().string());
    ctx.set_verify_mode(asio::ssl::verify_peer);
    // The name the server certificate must cover for this client to accept it. It is sent as SNI
    // and checked as the expected host.
    const std::string name = "127-0-0-1.quorvane.net";
    tcp::socket socket(ex);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), options().tunnelPort},
                                  asio::use_awaitable);
    auto tls = std::make_unique<net::TlsConnection>(std::move(socket), ctx.native_handle(),
                                                    net::TlsConnection::Role::Client);
    // SNI tells the server which name is asked for, and SSL_set1_host makes the handshake fail
    // unless the certificate matches that name.
    SSL_set_tlsext_host_name(tls->nativeHandle(), name.c_str());
    SSL_set1_host(tls->nativeHandle(), name.c_str());
    // An empty result from handshake() means the TLS handshake succeeded.
    EXPECT_FALSE(co_await tls->handshake());
    mux::MuxConfig config;
    config.logOutput = [](std::string_view) {};
    auto session = mux::MuxSession::startClient(mux::makeTlsStream(std::move(tls)), config);
    EXPECT_TRUE(session);
    // The first stream the client opens is the control stream that carries the handshake line.
    auto ctrl = co_await (*session)->openStream();
    EXPECT_TRUE(ctrl);
    (void)co_await (*ctrl)->write(asio::buffer(line));
    char buf[256];
    // Only one read is made, so the reply is expected to arrive in one piece of at most 256 bytes.
    mux::IoResult r = co_await (*ctrl)->read(asio::buffer(buf));
    (void)co_await (*ctrl)->close();
    std::string reply(buf, r.count);
    while (!reply.empty() && std::isspace(static_cast<unsigned char>(reply.back()))) reply.pop_back();
    Tunnel t;
    t.reply = reply;
    t.session = *session;
    // Kept so TearDown can close the session even when a test does not.
    clientSessions_.push_back(*session);
    // From here on, streams the server opens for visitors are echoed back.
    asio::co_spawn(ex, echoStreams(*session), asio::detached);
    co_return t;
  }

  Tunnel up(const std::string& token, const std::string& name, const std::string& type) {
    Tunnel t = assign(token, name, type);
    // The handshake repeats the assigned subdomain and public port. local_port is arbitrary
    // because the echo stands in for the local service.
    Tunnel c = run(connect("token=" + token + " subdomain=" + t.subdomain + " type=" + type +
                           " local_port=3000 public_port=" + std::to_string(t.publicPort) + "\n"));
    t.reply = c.reply;
    t.session = c.session;
    // A successful handshake is answered with the public URL.
    EXPECT_EQ(t.reply, t.publicUrl);
    return t;
  }

  // Sends `request` on a plain connection and reads until the server ends the connection or
  // `want` bytes arrived (0: until the end).
  asio::awaitable<std::string> visit(int port, std::string request, std::size_t want = 0) {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)},
                             asio::use_awaitable);
    co_await asio::async_write(s, asio::buffer(request), asio::use_awaitable);
    std::string got;
    char buf[4096];
    // With want set, reading stops once that many bytes have arrived, so a connection the server
    // keeps open does not hang. Any error, end of stream included, also stops it, after keeping
    // the bytes just read.
    while (want == 0 || got.size() < want) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
      got.append(buf, n);
      if (ec) break;
    }
    co_return got;
  }

  asio::awaitable<std::string> visitTls(std::string host, std::string request) {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.load_verify_file(server_->state().caPath().string());
    ctx.set_verify_mode(asio::ssl::verify_peer);
    asio::ssl::stream<tcp::socket> s(co_await asio::this_coro::executor, ctx);
    SSL_set_tlsext_host_name(s.native_handle(), host.c_str());
    // The test passes only if the server presents a certificate valid for this exact tunnel name.
    s.set_verify_callback(asio::ssl::host_name_verification(host));
    co_await s.next_layer().async_connect(
        {asio::ip::make_address("127.0.0.1"), options().tlsPort}, asio::use_awaitable);
    co_await s.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    co_await asio::async_write(s, asio::buffer(request), asio::use_awaitable);
    // Reads exactly as many bytes as were sent, since the echo returns them unchanged.
    std::string got(request.size(), '\0');
    co_await asio::async_read(s, asio::buffer(got), asio::use_awaitable);
    co_return got;
  }

  std::filesystem::path dir_;
  std::unique_ptr<Server> server_;
  std::thread serverThread_;
  asio::io_context clientIo_;
  asio::executor_work_guard<asio::io_context::executor_type> clientWork_ =
      asio::make_work_guard(clientIo_);
  std::thread clientThread_;
  std::vector<std::shared_ptr<mux::MuxSession>> clientSessions_;  // used on the client thread
  std::mutex logMutex_;
  std::string logs_;
};

TEST_F(TunnelFlowTest, HttpVisitorBytesReachTheClientUnchanged) {
  Tunnel t = up(guestToken(), "MyApp", "http");
  // The requested name comes back lowercased, followed by a dash and a suffix.
  EXPECT_EQ(t.subdomain.substr(0, 6), "myapp-");
  EXPECT_EQ(t.publicUrl, "http://" + t.subdomain + ".localhost:" + std::to_string(options().httpPort));
  // Two requests on one connection, the second with a body: keep-alive and bytes stay intact.
  const std::string request = "GET /a HTTP/1.1\r\nHost: " + t.subdomain +
                              ".localhost\r\nX-Odd:  spaced \r\n\r\n"
                              "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz";
  // Both requests on one connection, including the doubled spaces in X-Odd and the POST body, must
  // come back byte for byte.
  EXPECT_EQ(run(visit(options().httpPort, request, request.size())), request);
}

TEST_F(TunnelFlowTest, TcpTunnelGetsItsOwnPort) {
  Tunnel t = up("known-token", "db", "tcp");
  EXPECT_GE(t.publicPort, 41000);
  EXPECT_LE(t.publicPort, 41999);
  EXPECT_EQ(t.publicUrl, "tcp://localhost:" + std::to_string(t.publicPort));
  std::string payload(300'000, 'p');  // more than one flow-control window
  // The TCP tunnel keeps the connection open, so reading stops at the payload size.
  EXPECT_EQ(run(visit(t.publicPort, payload, payload.size())), payload);
}

TEST_F(TunnelFlowTest, TlsVisitorIsTerminatedWithACertificateForTheTunnelName) {
  Tunnel t = up("known-token", "secure", "tls");
  EXPECT_EQ(t.publicUrl, "https://" + t.subdomain + ".localhost:" + std::to_string(options().tlsPort));
  EXPECT_EQ(run(visitTls(t.subdomain + ".localhost", "hello over tls")), "hello over tls");
}

TEST_F(TunnelFlowTest, HandshakeRefusals) {
  const std::string token = guestToken();
  Tunnel t = assign(token, "app", "http");
  // The shared tail keeps type and port valid, so the first and third cases fail only because of
  // their token.
  const std::string tail = " type=http local_port=1 public_port=" + std::to_string(t.publicPort) + "\n";
  struct Case {
    std::string line;
    std::string reason;
  };
  // Each case breaks one thing: an unknown token, an unparsable line, a valid token that did not
  // assign this subdomain, and an unsupported type.
  const Case cases[] = {
      {"token=nope subdomain=" + t.subdomain + tail, "invalid or unknown token"},
      {"hello\n", "malformed handshake"},
      {"token=known-token subdomain=" + t.subdomain + tail, "is not assigned to this token"},
      {"token=" + token + " subdomain=" + t.subdomain + " type=ftp local_port=1 public_port=1\n",
       "unknown tunnel type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Tunnel r = run(connect(c.line));
    // Every refusal starts with error: and names its reason.
    EXPECT_EQ(r.reply.rfind("error: ", 0), 0u) << r.reply;
    EXPECT_NE(r.reply.find(c.reason), std::string::npos) << r.reply;
    // Each refused session is closed straight away rather than left open while the next case runs.
    run([](std::shared_ptr<mux::MuxSession> s) -> asio::awaitable<void> { co_await s->close(); }(r.session));
  }
}

TEST_F(TunnelFlowTest, AssignmentRefusals) {
  const std::string token = guestToken();
  long status = 0;
  // An unknown token is answered with 401 and a non-empty error message.
  base::Json j = postJson("/tunnels/assign", {{"token", "unknown"}, {"name", "a"}, {"version", "v0.3.7"}, {"type", "http"}}, &status);
  EXPECT_EQ(status, 401);
  EXPECT_FALSE(j["error"].get<std::string>().empty());

  // v0.2.9 is below minVersion v0.3.0, so 426 asks the client to upgrade and reports the minimum
  // version.
  j = postJson("/tunnels/assign", {{"token", token}, {"name", "a"}, {"version", "v0.2.9"}, {"type", "http"}}, &status);
  EXPECT_EQ(status, 426);
  EXPECT_EQ(j["min_version"], "v0.3.0");
  EXPECT_FALSE(j["error"].get<std::string>().empty());

  // A name containing a space is refused with 400.
  j = postJson("/tunnels/assign", {{"token", token}, {"name", "bad name"}, {"version", ""}, {"type", "http"}}, &status);
  EXPECT_EQ(status, 400);

  // While busy is connected, assigning the same name again for the same token fails with already
  // in use.
  Tunnel live = up(token, "busy", "http");
  j = postJson("/tunnels/assign", {{"token", token}, {"name", "busy"}, {"version", ""}, {"type", "http"}}, &status);
  EXPECT_NE(j["error"].get<std::string>().find("already in use"), std::string::npos) << j.dump();
}

TEST_F(TunnelFlowTest, PublicHttpErrorsAndTunnelDown) {
  // Keeps the status line, up to the first CRLF.
  auto statusLine = [](const std::string& reply) { return reply.substr(0, reply.find("\r\n")); };
  const int port = options().httpPort;
  EXPECT_EQ(statusLine(run(visit(port, "GET / HTTP/1.1\r\nHost: nobody.localhost\r\n\r\n"))),
            "HTTP/1.1 404 Not Found");
  EXPECT_EQ(statusLine(run(visit(port, "BROKEN\r\n\r\n"))), "HTTP/1.1 400 Bad Request");
  // 20000 header bytes with no end of head exceed the head limit, and the server answers 431
  // without waiting for more.
  EXPECT_EQ(statusLine(run(visit(port, "GET / HTTP/1.1\r\nX: " + std::string(20'000, 'x')))),
            "HTTP/1.1 431 Request Header Fields Too Large");

  Tunnel t = up("known-token", "gone", "http");
  // Closing the client session takes the tunnel down, yet its subdomain is still known, so
  // visitors get 502 rather than 404.
  run([](std::shared_ptr<mux::MuxSession> s) -> asio::awaitable<void> { co_await s->close(); }(t.session));
  const std::string request = "GET / HTTP/1.1\r\nHost: " + t.subdomain + ".localhost\r\n\r\n";
  // The server notices the closed session asynchronously; poll, bounded.
  std::string reply;
  // Up to 100 tries spaced 20 ms apart, so roughly two seconds plus request time.
  for (int i = 0; i < 100 && statusLine(reply) != "HTTP/1.1 502 Bad Gateway"; ++i) {
    reply = run(visit(port, request));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(statusLine(reply), "HTTP/1.1 502 Bad Gateway");
}

TEST_F(TunnelFlowTest, SameTokenAndNameKeepTheirSubdomainAndTheNameRefusesOthers) {
  const std::string token = guestToken();
  // The same token and name get the same subdomain back, while another token asking for the same
  // name gets a different one.
  Tunnel a = assign(token, "stable", "http");
  EXPECT_EQ(assign(token, "stable", "http").subdomain, a.subdomain);
  EXPECT_NE(assign("known-token", "stable", "http").subdomain, a.subdomain);
  // Guests are recognised again by their fingerprint.
  EXPECT_EQ(guestToken(), token);
}

}  // namespace
}  // namespace quorvane::server
