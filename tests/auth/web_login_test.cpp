/*
 * Runs StartWebLogin against a local HTTPS test server. The server answers the device-code
 * registration with a scripted status and each token poll with the next scripted reply, and
 * answers 202 once the script runs out. The fixture records the links passed to the browser hook
 * and the text printed to out_. It recovers device codes and poll counts from the server's request
 * log. A temporary home directory receives the stored config, so each test can check what was
 * written.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>

#include "auth/login.h"
#include "auth/storage.h"
#include "auth_fixtures.h"

namespace quorvane::auth {
namespace {

using base::Result;
using quorvane::testing::HttpsTestServer;
using quorvane::testing::TestReply;
using quorvane::testing::TestRequest;
using testing::replyWith;
using namespace std::chrono_literals;

// A short pause keeps the tests quick but still leaves a lower bound on elapsed time: six polls
// take at least 6 × 20 ms = 120 ms.
constexpr auto kPause = 20ms;

class WebLoginTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, before any test contacts its server.
  static void SetUpTestSuite() { quorvane::testing::trustTestCA(); }

  // Takes mutex_, the same lock the server handler holds while reading these fields. Replies left
  // over from an earlier script are discarded.
  void script(int registration, std::vector<TestReply> polls) {
    std::lock_guard lock(mutex_);
    registration_ = registration;
    polls_.assign(polls.begin(), polls.end());
  }

  // maxPolls of 8 is the poll count the "never answered" case expects. The browser hook only
  // records the link, so no real launcher runs.
  WebLoginOptions options() {
    WebLoginOptions o;
    o.pollPause = kPause;
    o.maxPolls = 8;
    o.openBrowser = [this](const std::string& url) { opened_.push_back(url); };
    o.out = &out_;
    return o;
  }

  Result<TokenResult> login() { return StartWebLogin(server_.baseURL(), options()); }

  // The request log grows across every login in one test, so callers that log in repeatedly must
  // subtract an earlier count.
  std::vector<TestRequest> polls() const {
    std::vector<TestRequest> out;
    for (const TestRequest& r : server_.requests()) {
      if (r.target == "/auth/device_token") out.push_back(r);
    }
    return out;
  }

  // The device code of the n-th registration.
  std::string deviceCode(std::size_t n = 0) const {
    // Counts registration requests in log order; seen++ == n compares before incrementing, so n =
    // 0 selects the first. The code is the body after the "device_code=" prefix, and the result is
    // empty if fewer than n + 1 registrations were logged.
    std::vector<TestRequest> all = server_.requests();
    std::size_t seen = 0;
    for (const TestRequest& r : all) {
      if (r.target == "/auth/device_code" && seen++ == n) return r.body.substr(std::string("device_code=").size());
    }
    return "";
  }

  testing::TempHome home_;
  std::ostringstream out_;
  std::vector<std::string> opened_;
  std::mutex mutex_;
  int registration_ = 200;
  std::deque<TestReply> polls_;
  // Declared last, so the handler's captures (mutex_, registration_, polls_) are already
  // constructed when the server starts, and the server is destroyed before them.
  HttpsTestServer server_{[this](const TestRequest& r) {
    std::lock_guard lock(mutex_);
    if (r.target == "/auth/device_code") return replyWith(registration_, "ignored");
    // Any other target, or a poll after the script is used up, gets 202, which the login treats as
    // still pending.
    if (r.target != "/auth/device_token" || polls_.empty()) return replyWith(202, "");
    TestReply next = polls_.front();
    polls_.pop_front();
    return next;
  }};
};

// 202, 400, 403, 428 and 500 are all waited through, even the 500 whose body carries a token; only
// the final 201 is accepted, giving six polls.
TEST_F(WebLoginTest, WaitsThroughPendingRepliesThenStoresTheToken) {
  script(201, {replyWith(202, ""), replyWith(400, ""), replyWith(403, ""), replyWith(428, ""),
               replyWith(500, R"({"api_token":"not-this"})"),
               replyWith(201, R"({"api_token":"tok","email":"me@example.com","x":1})")});
  auto start = std::chrono::steady_clock::now();
  Result<TokenResult> got = login();
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->token, "tok");
  EXPECT_EQ(got->email, "me@example.com");
  EXPECT_GE(elapsed, 6 * kPause);  // a pause before every poll, the first one included

  // The code is 32 lowercase hex digits, the same one is sent in every poll, and it appears in the
  // opened link.
  std::string code = deviceCode();
  EXPECT_EQ(code.size(), 32u);
  EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string link = server_.baseURL() + "/auth/link?device_code=" + code;
  EXPECT_EQ(opened_, std::vector<std::string>{link});
  for (const TestRequest& poll : polls()) EXPECT_EQ(poll.body, "device_code=" + code);
  EXPECT_EQ(polls().size(), 6u);

  EXPECT_EQ(out_.str(),
            "🌐  Browser opened. Complete sign-in or registration on the site.\n"
            "   If browser didn't open, use this link:\n"
            "   " + link + "\n"
            "\n"
            "⏳  Waiting for authorization...\n"
            "DEBUG: poll status=202\nDEBUG: poll status=400\nDEBUG: poll status=403\n"
            "DEBUG: poll status=428\nDEBUG: poll status=500\nDEBUG: poll status=201\n");
  // Only token and email are stored; the extra member "x" is dropped.
  EXPECT_EQ(testing::readText(home_.configFile()),
            "{\n  \"token\": \"tok\",\n  \"email\": \"me@example.com\"\n}");
}

// 204 is refused as well as 400 and 500, so only some success codes count. A refusal leaves no
// poll, no opened link and no printed text.
TEST_F(WebLoginTest, RefusedRegistrationStopsBeforeTheBrowser) {
  for (int status : {204, 400, 500}) {
    SCOPED_TRACE(status);
    script(status, {});
    Result<TokenResult> got = login();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "failed to register device code, status " + std::to_string(status));
  }
  EXPECT_TRUE(polls().empty());
  EXPECT_TRUE(opened_.empty());
  EXPECT_EQ(out_.str(), "");

  // The port comes from a temporary server that is destroyed at the end of the statement, so the
  // connection is expected to fail.
  std::string unreachable = "https://127.0.0.1:" + std::to_string(HttpsTestServer([](const TestRequest&) {
                              return TestReply();
                            }).port());
  Result<TokenResult> noServer = StartWebLogin(unreachable, options());
  ASSERT_FALSE(noServer.ok());
  // rfind at position 0 checks that the error starts with the quoted prefix.
  EXPECT_EQ(noServer.error().text().rfind("failed to register device code: Post \"" + unreachable, 0), 0u)
      << noServer.error().text();
}

// The head is 46 bytes, so the body cut at 4096 bytes keeps 4050 'p' characters and loses its
// closing quote and brace. The quoted body in the error is that cut text with the token masked.
TEST_F(WebLoginTest, PollOutcomes) {
  const std::string head = R"({"api_token":"long-secret","email":"e","pad":")";
  const std::string longBody = head + std::string(5000, 'p') + "\"}";
  struct Case {
    const char* name;
    std::vector<TestReply> polls;
    std::string error;  // empty: success
    std::size_t pollsSent;
  };
  // 410 ends the login at once. With no replies scripted, eight 202 polls reach maxPolls and time
  // out. A 201 with an empty api_token counts as missing, the same as no member at all.
  const Case cases[] = {
      {"expired at once", {replyWith(410, "")}, "code expired. try again: quorvane login", 1},
      {"expired later", {replyWith(202, ""), replyWith(410, "")}, "code expired. try again: quorvane login", 2},
      {"never answered", {}, "timed out. try again: quorvane login", 8},
      {"cut at 4096 bytes", {replyWith(200, longBody)},
       std::string("failed to decode token response: invalid JSON: not a single JSON value (body: ") +
           R"({"api_token":"***","email":"e","pad":")" + std::string(4096 - head.size(), 'p') + ")",
       1},
      {"not json", {replyWith(200, "nope")},
       "failed to decode token response: invalid JSON: not a single JSON value (body: nope)", 1},
      {"token not text", {replyWith(200, R"({"api_token":123})")},
       R"(failed to decode token response: invalid JSON: member "api_token" should be a string, got number (body: {"api_token":***}))",
       1},
      {"no token", {replyWith(200, R"({"email":"e"})")}, R"(token response missing api_token (body: {"email":"e"}))", 1},
      {"empty token", {replyWith(201, R"({"api_token":""})")}, R"(token response missing api_token (body: {"api_token":""}))", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Polls are counted as the difference from the log size before this login.
    std::size_t before = polls().size();
    script(200, c.polls);
    Result<TokenResult> got = login();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.error);
    EXPECT_EQ(polls().size() - before, c.pollsSent);
    // A failed login never writes the config file.
    EXPECT_FALSE(std::filesystem::exists(home_.configFile()));
  }
}

// A reply without email still signs in, and the stored email is empty.
TEST_F(WebLoginTest, TokenWithoutEmailSucceedsAndStoresEmptyEmail) {
  script(200, {replyWith(200, R"({"api_token":"t"})")});
  Result<TokenResult> got = login();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->email, "");
  EXPECT_EQ(LoadConfig()->Email, "");
}

// With HOME unset the config cannot be stored, yet the login still returns the token.
TEST_F(WebLoginTest, StoringFailureDoesNotFailTheSignIn) {
  testing::ScopedEnv noHome("HOME", nullptr);
  script(200, {replyWith(200, R"({"api_token":"t","email":"e"})")});
  Result<TokenResult> got = login();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->token, "t");
}

// Two failed logins in a row register two different device codes.
TEST_F(WebLoginTest, EverySignInHasItsOwnDeviceCode) {
  script(200, {replyWith(410, "")});
  ASSERT_FALSE(login().ok());
  script(200, {replyWith(410, "")});
  ASSERT_FALSE(login().ok());
  EXPECT_NE(deviceCode(0), deviceCode(1));
}

// The fake xdg-open put on PATH waits up to 200 × 0.05 s = 10 s for the release file. The link
// must not have arrived when StartWebLogin returns, which shows the launcher was not waited for.
TEST_F(WebLoginTest, LauncherOnPathReceivesTheLinkWithoutBeingWaitedFor) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("qv-fake-browser-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string d = dir.string();
  // Holds on until the test releases it (at most 10 s), so a sign-in that waited would be seen.
  testing::writeText(dir / "xdg-open",
                     "#!/bin/sh\ni=0\nwhile [ ! -e '" + d + "/release' ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
                     "printf '%s' \"$1\" > '" + d + "/received.tmp' && mv '" + d + "/received.tmp' '" + d + "/received'\n");
  // owner_all makes the script executable.
  std::filesystem::permissions(dir / "xdg-open", std::filesystem::perms::owner_all);
  testing::ScopedEnv path("PATH", (d + ":/usr/bin:/bin").c_str());

  script(200, {replyWith(200, R"({"api_token":"t","email":"e"})")});
  WebLoginOptions o = options();
  o.openBrowser = WebLoginOptions{}.openBrowser;  // the real launcher
  ASSERT_TRUE(StartWebLogin(server_.baseURL(), o).ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "received"));

  testing::writeText(dir / "release", "");
  // Waits up to 500 × 10 ms = 5 s for the released launcher to write the link.
  for (int i = 0; i < 500 && !std::filesystem::exists(dir / "received"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(testing::readText(dir / "received"), server_.baseURL() + "/auth/link?device_code=" + deviceCode());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorvane::auth
