/*
 * Tests EnsureToken against a local HTTPS server with a fixed machine id. Each test gets a
 * temporary HOME and a server that by default answers every request with a guest token; reply
 * swaps in a handler for one status and body. Cases cover returning a stored token without any
 * request, and fetching and storing a guest token when the stored one is missing, empty or
 * unreadable. They also cover how statuses and bodies are judged, decode errors that must not echo
 * the token, and which step a failure names.
 */
#include <gtest/gtest.h>

#include "auth/fingerprint.h"
#include "auth/storage.h"
#include "auth/token.h"
#include "auth_fixtures.h"
#include "support/https_test_server.h"

namespace quorvane::auth {
namespace {

using base::Error;
using base::Result;
using quorvane::testing::HttpsTestServer;
using quorvane::testing::TestReply;
using quorvane::testing::TestRequest;
using std::chrono::seconds;

// The id carries a trailing newline. The request body is compared with the fingerprint computed
// from this same source.
const GuestTokenOptions kMachine{[] { return Result<std::string>("machine-1\n"); }};

class GuestTokenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { quorvane::testing::trustTestCA(); }

  void reply(int status, std::string body) {
    // Captures status and body by value, since the handler is kept by the server after this call
    // returns.
    server_.setHandler([status, body](const TestRequest&) { return testing::replyWith(status, body); });
  }
  Result<TokenResult> ensure() { return EnsureToken(server_.baseURL(), kMachine); }

  testing::TempHome home_;
  // Declared after home_, so it is constructed after, and destroyed before, the temporary HOME.
  HttpsTestServer server_{[](const TestRequest&) {
    return testing::replyWith(200, R"({"api_token":"guest-tok","email":"guest_42"})");
  }};
};

TEST_F(GuestTokenTest, StoredTokenIsReturnedWithoutAnyRequest) {
  ASSERT_TRUE(SaveConfig("stored", "me@example.com").ok());
  // This hardware-id source fails if called, so success shows the stored token was used without
  // computing a fingerprint.
  Result<TokenResult> got = EnsureToken(server_.baseURL(), {[] { return Result<std::string>(Error("not asked")); }});
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->token, "stored");
  EXPECT_EQ(got->email, "me@example.com");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(GuestTokenTest, NoUsableStoredTokenLeadsToGuestRequestThatIsStored) {
  // No file, an empty token, truncated JSON and a non-object root each count as having no usable
  // token.
  const std::optional<std::string> files[] = {std::nullopt, R"({"token":"","email":"old@x"})",
                                              R"({"token":"half)", "[1]"};
  for (const auto& file : files) {
    SCOPED_TRACE(file.value_or("<no file>"));
    // Each case starts from a fresh config directory. before counts the earlier requests, so
    // exactly one new request is checked.
    std::filesystem::remove_all(home_.configDir());
    if (file) testing::writeText(home_.configFile(), *file);
    size_t before = server_.requests().size();
    Result<TokenResult> got = ensure();
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->token, "guest-tok");
    EXPECT_EQ(got->email, "guest_42");
    std::vector<TestRequest> sent = server_.requests();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().method, "POST");
    EXPECT_EQ(sent.back().target, "/auth/guest");
    EXPECT_EQ(sent.back().body, "fingerprint=" + *GetDeviceFingerprint(kMachine.hardwareID));
    // The stored file is indented by two spaces and has no final newline.
    EXPECT_EQ(testing::readText(home_.configFile()),
              "{\n  \"token\": \"guest-tok\",\n  \"email\": \"guest_42\"\n}");
  }
}

TEST_F(GuestTokenTest, RepliesByStatusAndBody) {
  struct Case {
    int status;
    const char* body;
    const char* error;  // nullptr: success
    const char* token;
  };
  // Key case is ignored (API_TOKEN matches), 201 succeeds, text after the object is tolerated, and
  // {} succeeds with an empty token that is still stored. Statuses 202 and 204 fail even though
  // they are 2xx.
  const Case cases[] = {
      {200, R"({"API_TOKEN":"a","email":"e","plan":"free"})", nullptr, "a"},
      {201, R"({"api_token":"b"} trailing text)", nullptr, "b"},
      {200, "{}", nullptr, ""},
      {202, R"({"api_token":"c"})", "guest auth failed with status 202", nullptr},
      {204, "", "guest auth failed with status 204", nullptr},
      {400, "", "guest auth failed with status 400", nullptr},
      {500, "", "guest auth failed with status 500", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::filesystem::remove_all(home_.configDir());
    reply(c.status, c.body);
    Result<TokenResult> got = ensure();
    if (c.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.error);
      // A failed reply leaves no config file behind.
      EXPECT_FALSE(std::filesystem::exists(home_.configFile()));
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->token, c.token);
    EXPECT_EQ(LoadConfig()->Token, c.token);
  }
}

TEST_F(GuestTokenTest, UndecodableBodyFailsWithoutEchoingTheToken) {
  // An HTML page, truncated JSON and an invalid literal each fail to decode. The ekrit check
  // ensures no part of the token appears in the error text.
  for (const char* body : {"<html>oops</html>", R"({"api_token":"sekrit-part)", R"({"api_token": 5ekrit})"}) {
    SCOPED_TRACE(body);
    reply(200, body);
    Result<TokenResult> got = ensure();
    ASSERT_FALSE(got.ok());
    // rfind with position 0 checks that the text starts with the prefix.
    EXPECT_EQ(got.error().text().rfind("failed to decode guest response: ", 0), 0u) << got.error().text();
    EXPECT_EQ(got.error().text().find("ekrit"), std::string::npos) << got.error().text();
    EXPECT_FALSE(std::filesystem::exists(home_.configFile()));
  }
}

TEST_F(GuestTokenTest, StepFailuresNameTheStep) {
  // A regular file where the config directory belongs makes the save step fail, and the error
  // names that step.
  testing::writeText(home_.configDir(), "not a directory");
  Result<TokenResult> unsaved = ensure();
  ASSERT_FALSE(unsaved.ok());
  EXPECT_EQ(unsaved.error().text(),
            "failed to save config: mkdir " + home_.configDir().string() + ": not a directory");

  Result<TokenResult> noID = EnsureToken(server_.baseURL(), {[] { return Result<std::string>(" "); }});
  ASSERT_FALSE(noID.ok());
  EXPECT_EQ(noID.error().text(), "failed to get device fingerprint: empty hardware id");

  // The temporary server is destroyed at the end of this full expression; only its port number is
  // kept.
  std::string unreachable = "https://127.0.0.1:" + std::to_string(HttpsTestServer([](const TestRequest&) {
                              return TestReply();
                            }).port());
  Result<TokenResult> noServer = EnsureToken(unreachable, kMachine);
  ASSERT_FALSE(noServer.ok());
  // Checks only the prefix up to the URL, since the rest of the text comes from the connection
  // error.
  EXPECT_EQ(noServer.error().text().rfind("failed to request guest token: Post \"" + unreachable + "/auth/guest\": ", 0), 0u)
      << noServer.error().text();
}

}  // namespace
}  // namespace quorvane::auth
