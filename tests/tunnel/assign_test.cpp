/*
 * Tests assignTunnel against a local HTTPS endpoint: the form it posts, how each status and body
 * is decoded into an AssignResponse or an error, whether that error is fatal, and how transport
 * failures are worded. Each test calls trustTestCA first so the client accepts the test server's
 * certificate, and points a copy of the Development profile at the server through profileFor.
 */
#include "tunnel/assign.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "support/https_test_server.h"

namespace quorvane::tunnel {
namespace {

using namespace std::chrono;
using quorvane::testing::HttpsTestServer;
using quorvane::testing::TestReply;
using quorvane::testing::TestRequest;

// The handler ignores the request and always returns the same status and body, held back by
// `delay` (zero by default).
HttpsTestServer::Handler answer(int status, std::string body, milliseconds delay = {}) {
  return [=](const TestRequest&) {
    TestReply reply;
    reply.status = status;
    reply.body = body;
    reply.delay = delay;
    return reply;
  };
}

// Only BaseURL changes; every other setting stays as in the Development profile.
config::Config profileFor(const HttpsTestServer& server) {
  config::Config cfg = config::environments::Development;
  cfg.BaseURL = server.baseURL();
  return cfg;
}

// The expected update link: the dashboard URL as both target and visible text of an OSC 8
// hyperlink, wrapped in the underline and bright red SGR codes and a final reset.
std::string redLink(const std::string& base) {
  std::string url = base + "/dashboard";
  return "\033[4;91m\033]8;;" + url + "\a" + url + "\033]8;;\a\033[0m";
}

TEST(AssignTunnel, PostsTheSortedFormToTheAssignEndpoint) {
  quorvane::testing::trustTestCA();
  HttpsTestServer server(answer(200, R"({"server_addr":"t1.example:443"})"));
  // The space in "tok en" shows up as '+' in the form body.
  auto got = assignTunnel(profileFor(server), "tok en", "myapp", "v0.3.7", "tcp");
  ASSERT_TRUE(got.ok()) << got.error().text();
  TestRequest request = server.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/tunnels/assign");
  EXPECT_EQ(request.headers["content-type"], "application/x-www-form-urlencoded");
  // Fields appear in name order (name, token, type, version), not in argument order.
  EXPECT_EQ(request.body, "name=myapp&token=tok+en&type=tcp&version=v0.3.7");
}

TEST(AssignTunnel, DecodesEveryReplyTheServiceCanGive) {
  quorvane::testing::trustTestCA();
  HttpsTestServer server(answer(200, ""));
  const std::string link = redLink(server.baseURL());
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::optional<AssignResponse> want;  // else the error below
    std::string error = "";
    bool fatal = false;
  };
  // Each case sets `want` for a success or leaves it empty and gives the exact error text and
  // whether isFatal holds; a 426 reply mentions the current and minimum versions only when the
  // body carries MIN_VERSION.
  const Case cases[] = {
      {"success, keys in any case, extra keys ignored", 200,
       R"({"Server_Addr":"t1.example:443","SUBDOMAIN":"myapp","public_port":8443,)"
       R"("public_url":"https://myapp.quorvane.net","message":"hi","extra":[1]})",
       AssignResponse{"t1.example:443", "myapp", 8443, "https://myapp.quorvane.net", "hi", ""}},
      {"only the first JSON value counts", 201, R"({"subdomain":"a"} trailing words)",
       AssignResponse{"", "a", 0, "", "", ""}},
      {"error status with an empty object is an empty success", 500, "{}", AssignResponse{}},
      {"HTML body", 200, "<html>busy</html>", std::nullopt, "invalid response from server"},
      {"empty body", 502, "", std::nullopt, "invalid response from server"},
      {"wrong type", 200, R"({"public_port":"8443"})", std::nullopt,
       "invalid response from server"},
      {"name taken", 409, R"({"error":"subdomain myapp is already in use"})", std::nullopt,
       "subdomain myapp is already in use\n\nTry again in a minute or choose a different name.",
       true},
      {"other refusal", 200, R"({"error":"invalid token","server_addr":"x:1"})", std::nullopt,
       "invalid token", true},
      {"426 without JSON", 426, "upgrade", std::nullopt,
       "client outdated. Please update at: " + link, true},
      {"426 without min_version", 426, R"({"error":"too old"})", std::nullopt,
       "client outdated. Please update at: " + link, true},
      {"426 with min_version", 426, R"({"error":"too old","MIN_VERSION":"v0.4.0"})",
       std::nullopt,
       "client outdated (current: v0.3.7, minimum: v0.4.0)\n\nPlease update at: " + link, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One server serves every case; setHandler swaps the reply before each call.
    server.setHandler(answer(c.status, c.body));
    auto got = assignTunnel(profileFor(server), "tok", "myapp", "v0.3.7", "http");
    // Five fields are compared; the sixth AssignResponse member is not checked.
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got->ServerAddr, c.want->ServerAddr);
      EXPECT_EQ(got->Subdomain, c.want->Subdomain);
      EXPECT_EQ(got->PublicPort, c.want->PublicPort);
      EXPECT_EQ(got->PublicURL, c.want->PublicURL);
      EXPECT_EQ(got->Message, c.want->Message);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.error);
    EXPECT_EQ(isFatal(got.error()), c.fatal);
  }
}

TEST(AssignTunnel, TransportFailuresNameTheUrlAndAreNotFatal) {
  quorvane::testing::trustTestCA();
  // The 60 s delay far exceeds the 200 ms limit given to that case, so the call must time out
  // instead of waiting.
  HttpsTestServer slow(answer(200, "{}", seconds(60)));
  struct Case {
    std::string base;
    milliseconds limit;
  };
  // Nothing is expected to listen on loopback port 1, so the first case fails at connect; the
  // second fails by the time limit.
  const Case cases[] = {{"https://127.0.0.1:1", seconds(10)}, {slow.baseURL(), milliseconds(200)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    config::Config cfg = config::environments::Development;
    cfg.BaseURL = c.base;
    auto start = steady_clock::now();
    auto got = assignTunnel(cfg, "tok", "myapp", "v0.3.7", "http", c.limit);
    // Both failures must come back well before 10 s, proving the limit is honoured.
    EXPECT_LT(steady_clock::now() - start, seconds(10));
    ASSERT_FALSE(got.ok());
    std::string prefix = "cannot reach " + c.base + "/tunnels/assign: ";
    EXPECT_EQ(got.error().text().rfind(prefix, 0), 0u) << got.error().text();
    ASSERT_NE(got.error().cause(), nullptr);
    // The error text is exactly the prefix followed by the cause's text, so the cause carries the
    // transport detail.
    EXPECT_EQ(prefix + got.error().cause()->text(), got.error().text());
    EXPECT_FALSE(isFatal(got.error()));
  }
}

}  // namespace
}  // namespace quorvane::tunnel
