#include "display/probe.h"

#include <gtest/gtest.h>

#include "display/probe_url.h"
#include "probe_fixtures.h"

namespace quorvane::display {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::HttpsTestServer;
using quorvane::testing::TestReply;
using quorvane::testing::TestRequest;

TEST(ParseProbeURL, TakesHostAndPortAsWritten) {
  struct Case {
    std::string in, scheme, host, text;
  };
  const Case cases[] = {
      {"https://myapp.quorvane.net", "https", "myapp.quorvane.net", "https://myapp.quorvane.net"},
      {"tcp://1.2.3.4:5000", "tcp", "1.2.3.4:5000", "tcp://1.2.3.4:5000"},
      {"tls://[::1]:8443", "tls", "[::1]:8443", "tls://[::1]:8443"},
      {"HTTP://u:p@h.io:81/a b?q=1 2#f", "http", "h.io:81", "http://u:p@h.io:81/a%20b?q=1%202#f"},
      {"tcp://", "tcp", "", "tcp://"},
      {"myapp.quorvane.net", "", "", "myapp.quorvane.net"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    base::Result<ProbeURL> url = parseProbeURL(c.in);
    ASSERT_TRUE(url) << url.error().text();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->text, c.text);
  }
}

TEST(ParseProbeURL, RejectsWhatNoRequestCouldCarry) {
  struct Case {
    std::string in, error;
  };
  const Case cases[] = {
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"http://h:port/", R"(parse "http://h:port/": invalid port ":port" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/%4", R"(parse "http://h/%4": invalid URL escape "%4")"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://h/\n", R"(parse "http://h/\n": invalid control character in URL)"},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    base::Result<ProbeURL> url = parseProbeURL(c.in);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().text(), c.error);
  }
}

TEST(ProbeAddress, OnlyTLSTunnelsWithoutPortGetTheServicePort) {
  struct Case {
    std::string url, protocol, want;
  };
  const Case cases[] = {
      {"tls://db.quorvane.net", "tls", "db.quorvane.net:8443"},
      {"tls://[::1]", "TLS", "[::1]:8443"},
      {"tls://db.quorvane.net:9000", "tls", "db.quorvane.net:9000"},
      {"tcp://db.quorvane.net", "tcp", "db.quorvane.net"},  // no port to assume: never ready
      {"tls://", "tls", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(probeAddress(*parseProbeURL(c.url), c.protocol), c.want);
  }
}

TEST(TCPConnect, SucceedsOnlyOnAListeningPortWithAHost) {
  testing::LoopbackPort port;
  EXPECT_FALSE(tcpConnect(port.address(), 2s));
  port.listen();
  EXPECT_TRUE(tcpConnect(port.address(), 2s));
  // An empty host would reach this machine: a public URL must never be judged by that.
  base::Status noHost = tcpConnect(":" + std::to_string(port.port()), 2s);
  ASSERT_FALSE(noHost);
  EXPECT_EQ(noHost.error().text(),
            "dial tcp: address :" + std::to_string(port.port()) + ": missing host in address");
  EXPECT_FALSE(tcpConnect("127.0.0.1", 2s));
}

TEST(TCPConnect, GivesUpAtItsLimit) {
  // A listener whose accept queue is full drops further SYNs: the connect hangs.
  testing::LoopbackPort port;
  port.listen(0);
  std::vector<testing::LoopbackPort::Client> fillers;
  for (int i = 0; i < 4; ++i) fillers.push_back(port.connectWithoutWaiting());
  auto start = std::chrono::steady_clock::now();
  base::Status s = tcpConnect(port.address(), 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "dial tcp " + port.address() + ": i/o timeout");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
}

TEST(PingOnce, IsHTTPProtocolIgnoresCase) {
  for (const char* p : {"http", "https", "HTTP", "Https", "http2"}) EXPECT_TRUE(isHTTPProtocol(p)) << p;
  for (const char* p : {"tcp", "tls", "", "htt"}) EXPECT_FALSE(isHTTPProtocol(p)) << p;
}

TEST(PingOnce, LogsEachOutcomeWithoutTheURLPassword) {
  testing::ProbeEvents events;
  HttpsTestServer web([](const TestRequest&) { TestReply r;
    r.status = 503;
    return r; }, false);
  testing::LoopbackPort refused;
  ProbeClient client{2s};
  std::string secretURL = "http://user:s3cret@127.0.0.1:" + std::to_string(web.port()) + "/";
  std::string deadURL = "http://user:s3cret@" + refused.address() + "/";

  EXPECT_TRUE(pingOnce(client, *parseProbeURL(secretURL), "http"));
  EXPECT_FALSE(pingOnce(client, *parseProbeURL(deadURL), "http"));
  // Only HTTP is spoken: a file URL would otherwise be read from this machine.
  EXPECT_FALSE(pingOnce(client, *parseProbeURL("file:///etc/hostname"), "http"));
  EXPECT_FALSE(pingOnce(client, *parseProbeURL("tcp://" + refused.address()), "tcp"));

  auto ok = events.withMessage("dns ping succeeded", 1);
  auto failed = events.withMessage("dns ping failed", 3);
  ASSERT_EQ(ok.size(), 1u);
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(ok[0]["level"], "debug");
  EXPECT_EQ(ok[0]["metadata"], (nlohmann::json{{"url", "http://user:xxxxx@127.0.0.1:" +
                                                            std::to_string(web.port()) + "/"},
                                               {"status", 503}}));
  std::vector<std::string> dumps;
  for (const auto& e : failed) dumps.push_back(e["metadata"].dump());
  for (const auto& dump : dumps) EXPECT_EQ(dump.find("s3cret"), std::string::npos) << dump;
  auto has = [&](const std::string& part) {
    for (const auto& d : dumps) {
      if (d.find(part) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("unsupported protocol scheme \\\"file\\\""));
  EXPECT_TRUE(has("\"host\":\"" + refused.address() + "\""));
}

}  // namespace
}  // namespace quorvane::display
