// Whole runs against a scripted tunnel server: TLS, multiplexer, handshake, reply rules, the
// notice, reconnects and the cache fallback.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <asio/ssl.hpp>

#include "mux/byte_stream.h"
#include "mux/mux_session.h"
#include "net/tls_connection.h"
#include "support/https_test_server.h"
#include "test_env.h"
#include "tls_fixture.h"
#include "tunnel/tunnel.h"

namespace quorvane::tunnel {
namespace {

using namespace std::chrono_literals;
using mux::kNoThrow;
using quorvane::testing::HttpsTestServer;
using quorvane::testing::TestReply;
using quorvane::testing::TestRequest;

// What the server does on one connection after reading the handshake line.
struct Behaviour {
  // An empty string sends nothing but still closes the control stream, which the client reads as
  // EOF.
  std::optional<std::string> reply;  // none: stay silent
  // When false, only the control stream is closed and the session stays up.
  bool dropAfterReply = true;        // then close the whole connection
};

// A tunnel server on 127.0.0.1 with a certificate for the derived name; connection i follows
// script[i] (the last entry repeats). Runs on a thread of its own.
class ScriptedTunnelServer {
 public:
  // Binding port 0 lets the system pick a free port; addr() reports it.
  explicit ScriptedTunnelServer(std::vector<Behaviour> script)
      : script_(std::move(script)),
        ctx_(asio::ssl::context::tls_server),
        acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    // The certificate is for the derived tunnel name, so the client's TLS dial must check that
    // name rather than 127.0.0.1.
    ctx_.use_certificate_chain_file(testing::derivedNameCert().cert);
    ctx_.use_private_key_file(testing::derivedNameCert().key, asio::ssl::context::pem);
    // The accept loop is spawned before the thread starts so io_.run() has work and does not
    // return at once.
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping the context abandons any open connections and the accept loop, then the thread is
  // joined.
  ~ScriptedTunnelServer() {
    io_.stop();
    thread_.join();
  }

  std::string addr() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  // Connection i gets script_[min(i, size-1)]: with a three-entry script, connections 0, 1 and 2
  // use entries 0, 1 and 2, and connection 5 uses entry 2 again.
  asio::awaitable<void> acceptLoop() {
    for (std::size_t i = 0;; ++i) {
      auto [ec, sock] = co_await acceptor_.async_accept(kNoThrow);
      // The loop ends when accept fails, such as when the context stops.
      if (ec) co_return;
      Behaviour b = script_[std::min(i, script_.size() - 1)];
      asio::co_spawn(io_, serve(std::move(sock), b), asio::detached);
    }
  }

  // Performs the server side of one attempt: TLS handshake, multiplexer session, then one read of
  // the client's handshake line on the first stream it opens.
  asio::awaitable<void> serve(asio::ip::tcp::socket sock, Behaviour b) {
    auto tls = std::make_unique<net::TlsConnection>(std::move(sock), ctx_.native_handle(),
                                                    net::TlsConnection::Role::Server);
    // A non-null result from handshake means it failed, and the connection is dropped.
    if (co_await tls->handshake()) co_return;
    mux::MuxConfig config;
    config.logOutput = [](std::string_view) {};
    auto session = *mux::MuxSession::startServer(mux::makeTlsStream(std::move(tls)), config);
    // Keeping the session here holds it open after serve returns, which the silent behaviour
    // relies on.
    sessions_.push_back(session);
    auto ctrl = co_await session->acceptStream();
    if (!ctrl) co_return;
    char buf[512];
    // A single read of up to 512 bytes is taken as the whole handshake line.
    mux::IoResult r = co_await (*ctrl)->read(asio::buffer(buf));
    {
      std::lock_guard lock(mutex_);
      // Guarded because the test thread reads lines_ through lines() while this runs on the server
      // thread.
      lines_.emplace_back(buf, r.count);
    }
    if (!b.reply) co_return;  // silent; kept open in sessions_
    // The reply goes out on the control stream, then that stream is closed.
    if (!b.reply->empty()) co_await (*ctrl)->write(asio::buffer(*b.reply));
    co_await (*ctrl)->close();
    if (b.dropAfterReply) co_await session->close();
  }

  std::vector<Behaviour> script_;
  asio::io_context io_;
  asio::ssl::context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<mux::MuxSession>> sessions_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

// Answers every assign request with `serverAddr`, subdomain "given", public port 8443 and a public
// URL nothing listens on.
HttpsTestServer::Handler assignTo(const std::string& serverAddr) {
  return [serverAddr](const TestRequest&) {
    TestReply reply;
    reply.body = R"({"server_addr":")" + serverAddr +
                 R"(","subdomain":"given","public_port":8443,"public_url":"http://127.0.0.1:1/"})";
    return reply;
  };
}

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override { quorvane::testing::trustTestCA(); }

  // The time limits are short and sleep does nothing, so reconnect back-offs and readiness checks
  // finish quickly; readiness output and terminal output both go to out_.
  Tunnel tunnelFor(const std::string& baseURL) {
    TunnelOptions options;
    options.loadProfile = [baseURL] {
      config::Config cfg = config::environments::Development;
      cfg.BaseURL = baseURL;
      cfg.BaseDomain = testing::kTestBaseDomain;
      return cfg;
    };
    options.assignTimeLimit = 5s;
    options.dialTimeLimit = 5s;
    // A silent server turns into "no response from server: i/o timeout" after 300 ms.
    options.replyTimeLimit = 300ms;
    options.sleep = [](std::chrono::nanoseconds) {};
    options.readiness.deadline = 50ms;
    options.readiness.probeTimeout = 50ms;
    options.readiness.out = &out_;
    options.out = &out_;
    return Tunnel(options);
  }

  // Lasts for the whole test, so a later run in the same test sees the same HOME as an earlier
  // one.
  testing::TempHome home_;
  // Unsets QUORVANE_DEBUG for the test so its output matches the expected text.
  testing::ScopedEnv debugOff_{"QUORVANE_DEBUG", nullptr};
  std::ostringstream out_;
};

TEST_F(ConnectTest, ObserverSeesTheAttemptEndAsTheReplyDecides) {
  struct Case {
    const char* what;
    Behaviour behaviour;
    std::vector<std::string> wantSeen;
    std::string wantResult;
  };
  // The result expected when the server accepted the tunnel or dropped without a refusal.
  const std::string maxed = "tunnel closed: max reconnect attempts reached";
  // An "error:" reply ends the run with the text after "error:" and one blank; without that blank
  // ("error:quota") the whole reply is returned. Other replies are treated as the public URL after
  // trimming, and a blank one keeps the assigned URL.
  const Case cases[] = {
      {"refusal", {"error: name taken\n"}, {"Connecting..."}, "name taken"},
      {"refusal without blank", {"error:quota"}, {"Connecting..."}, "error:quota"},
      {"url in reply",
       {"  https://reply.example.net \r\n"},
       {"Connecting...", "Connected: https://reply.example.net",
        "DNS pending: https://reply.example.net", "Disconnected: tunnel closed: "},
       maxed},
      {"blank reply keeps the assigned url",
       {" \n"},
       {"Connecting...", "Connected: http://127.0.0.1:1/", "DNS pending: http://127.0.0.1:1/",
        "Disconnected: tunnel closed: "},
       maxed},
      {"closed without reply", {""}, {"Connecting...", "Disconnected: no response from server: EOF"},
       maxed},
      {"silent server",
       {std::nullopt},
       {"Connecting...", "Disconnected: no response from server: i/o timeout"},
       maxed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedTunnelServer server({c.behaviour});
    HttpsTestServer api(assignTo(server.addr()));
    std::vector<std::string> seen;
    Tunnel tunnel = tunnelFor(api.baseURL());
    base::Status result =
        tunnel.RunTCP(3333, "tok", "wanted", "v1", [&](const std::string& s) { seen.push_back(s); });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), c.wantResult);
    ASSERT_EQ(seen.size(), c.wantSeen.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].rfind(c.wantSeen[i], 0), 0u) << seen[i];
    }
    // Every case expects exactly one connection to the tunnel server, even those ending with the
    // reconnect limit message.
    ASSERT_EQ(server.lines().size(), 1u);
    // The handshake uses the subdomain and public port from the assignment ("given", 8443), not
    // the requested name.
    EXPECT_EQ(server.lines()[0],
              "token=tok subdomain=given type=tcp local_port=3333 public_port=8443\n");
    // With an observer, nothing is written to the terminal output.
    EXPECT_EQ(out_.str(), "");
  }
}

TEST_F(ConnectTest, DropsAreRetriedOnTheTerminalUntilARefusal) {
  // Connections 0 and 1 accept and drop; connection 2 refuses, which ends the run.
  ScriptedTunnelServer server({{"https://up.example.net\n"}, {"https://up.example.net\n"},
                               {"error: account closed"}});
  HttpsTestServer api(assignTo(server.addr()));
  Tunnel tunnel = tunnelFor(api.baseURL());
  base::Status result = tunnel.RunHTTP(3333, "tok", "wanted", "v1", nullptr);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "account closed");
  // Three handshake lines: the first connection and two reconnects.
  EXPECT_EQ(server.lines().size(), 3u);
  const std::string text = out_.str();
  // The notice comes once, for the first attempt; the second says it reconnected.
  EXPECT_EQ(text.find("Reconnected"), text.rfind("Reconnected"));
  // Each status line starts by clearing the terminal line; attempt 1 announces a 1 s wait and
  // attempt 2 a 2 s wait, out of 20, though the test's sleep returns at once.
  EXPECT_NE(text.find("\033[2K\rReconnecting in 1s (attempt 1/20)..."
                      "\033[2K\rReconnecting...\033[32m✓ Reconnected\033[0m  https://up.example.net\n\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Reconnecting in 2s (attempt 2/20)..."), std::string::npos);
}

TEST_F(ConnectTest, UnusableServiceFallsBackToTheCachedAssignment) {
  // The tunnel server refuses every connection, so each run ends with "enough" after a single
  // handshake.
  ScriptedTunnelServer server({{"error: enough"}});
  {
    // The first run uses a working API, so its assignment for "wanted" is available to the later
    // runs in this test.
    HttpsTestServer api(assignTo(server.addr()));
    Tunnel first = tunnelFor(api.baseURL());
    EXPECT_EQ(first.RunTCP(3333, "tok", "wanted", "v1", nullptr).error().text(), "enough");
  }
  // Clears the first run's output so only the fallback warning is compared.
  out_.str("");
  HttpsTestServer broken([](const TestRequest&) {
    TestReply reply;
    reply.status = 502;
    reply.body = "<html>bad gateway</html>";
    return reply;
  });
  Tunnel second = tunnelFor(broken.baseURL());
  // The broken API gives "invalid response from server", yet the run still reaches the tunnel
  // server and gets its refusal.
  EXPECT_EQ(second.RunTCP(3333, "tok", "wanted", "v1", nullptr).error().text(), "enough");
  EXPECT_EQ(out_.str(),
            "⚠ Cannot reach server (invalid response from server)\n"
            "  Using cached session — subdomain: given\n");
  ASSERT_EQ(server.lines().size(), 2u);
  // The second handshake line matches the first, so the cached subdomain and port were used.
  EXPECT_EQ(server.lines()[1], server.lines()[0]);

  // Another name has no entry: the assignment error comes back, and nothing is printed.
  out_.str("");
  Tunnel third = tunnelFor(broken.baseURL());
  // With no cached assignment for "other", the assign error is returned wrapped as "assignment
  // failed:".
  EXPECT_EQ(third.RunTCP(3333, "tok", "other", "v1", nullptr).error().text(),
            "assignment failed: invalid response from server");
  EXPECT_EQ(out_.str(), "");
}

}  // namespace
}  // namespace quorvane::tunnel
