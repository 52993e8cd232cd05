/*
 * Tests the HTTP client's free functions postForm, postJson and get against a local HTTPS test
 * server, which answers each request through the handler lambda it is given and records what it
 * received. The tests that expect a reply call trustTestCA before connecting. The refusal test
 * unsets SSL_CERT_FILE instead. The checks cover form encoding and field order, error text that
 * names the method and URL, redirects left unfollowed, the time limit, the body limit and
 * head-only replies.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#include "support/https_test_server.h"

namespace quorvane::net {
namespace {

using testing::HttpsTestServer;
using testing::TestReply;
using testing::TestRequest;

TEST(HttpClient, PostsSortedFormAndTrustsTheConfiguredCA) {
  testing::trustTestCA();
  HttpsTestServer server([](const TestRequest&) { return TestReply{201, "{\"ok\":true}"}; });
  auto reply = postForm(server.baseURL() + "/tunnels/assign",
                        {{"version", "v1"}, {"type", "http"}, {"token", "a b&c"}, {"name", ""}});
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, "{\"ok\":true}");
  TestRequest got = server.requests().at(0);
  EXPECT_EQ(got.target, "/tunnels/assign");
  EXPECT_EQ(got.headers["content-type"], "application/x-www-form-urlencoded");
  // Keys come out sorted (name, token, type, version). A space becomes '+', '&' becomes %26, and
  // the empty value still keeps its "name=".
  EXPECT_EQ(got.body, "name=&token=a+b%26c&type=http&version=v1");
}

TEST(HttpClient, RefusesAnUntrustedCertificate) {
  // With no CA file named in the environment, the server's certificate cannot be verified, so the
  // post must fail during the handshake.
  unsetenv("SSL_CERT_FILE");
  HttpsTestServer server([](const TestRequest&) { return TestReply{}; });
  auto reply = postJson(server.baseURL() + "/log", "{}");
  ASSERT_FALSE(reply.ok());
  // rfind(prefix, 0) == 0 is a starts-with test: the error must open with the method and quoted
  // URL, whatever the TLS error after it says.
  EXPECT_EQ(reply.error().text().rfind("Post \"" + server.baseURL() + "/log\": ", 0), 0u)
      << reply.error().text();
}

TEST(HttpClient, GetDoesNotFollowRedirectsAndHonoursTheTimeLimit) {
  testing::trustTestCA();
  HttpsTestServer server([](const TestRequest& r) {
    // Only /slow delays its reply, by 5 seconds, which is far beyond the 200 ms limit used for it
    // below.
    if (r.target == "/slow") return TestReply{200, "", "text/plain", {}, std::chrono::seconds(5)};
    return TestReply{302, "", "text/plain", {{"Location", "/elsewhere"}}};
  });
  auto reply = get(server.baseURL() + "/start");
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply->status, 302);
  // One recorded request shows the 302 was handed back as the reply rather than followed to
  // /elsewhere.
  EXPECT_EQ(server.requests().size(), 1u);

  auto slow = get(server.baseURL() + "/slow", HttpOptions{std::chrono::milliseconds(200)});
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().kind(), base::ErrorKind::Timeout);
}

TEST(HttpClient, TransportFailureNamesMethodAndURL) {
  // Nothing is expected to listen on port 1, so this fails at connect, before any TLS, and still
  // needs the same prefix.
  auto reply = postForm("https://127.0.0.1:1/x", {});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().text().rfind("Post \"https://127.0.0.1:1/x\": ", 0), 0u);
}

TEST(HttpClient, KeepsOnlyTheBodyLimit) {
  testing::trustTestCA();
  HttpsTestServer server([](const TestRequest&) { return TestReply{200, std::string(10000, 'x')}; });
  // The first member of HttpOptions is left at its default. The second caps the body, so 10000
  // bytes arrive but only 4096 are kept, and the reply still counts as success.
  auto reply = get(server.baseURL(), HttpOptions{{}, 4096});
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->body.size(), 4096u);
}

TEST(HttpClient, HeadersOnlyAnswersWithoutWaitingForTheBody) {
  testing::trustTestCA();
  // A body that would take far longer than the limit: the answer must come from the head alone.
  HttpsTestServer server([](const TestRequest&) {
    return TestReply{404, std::string(64 * 1024 * 1024, 'x'), "text/plain"};
  });
  HttpOptions options;
  options.timeout = std::chrono::seconds(5);
  options.headersOnly = true;
  auto reply = get(server.baseURL(), options);
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply->status, 404);
  EXPECT_TRUE(reply->body.empty());
}

}  // namespace
}  // namespace quorvane::net
