/*
 * Runs the whole Tunnel against a local HTTPS test server that answers the assignment request. The
 * tests check which tunnel type each entry point asks for, how assignment failures end a run, and
 * what debug mode prints and mirrors. Each Tunnel comes from tunnelFor, whose profile loader
 * points the base URL at the test server. The fixture gives each test its own HOME and clears
 * QUORVANE_DEBUG before and after. The assigned server address is a closed local port, so each run
 * stops right after assignment.
 */
#include "tunnel/tunnel.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <vector>

#include "support/https_test_server.h"

namespace quorvane::tunnel {
namespace {

using namespace std::chrono;
using quorvane::testing::HttpsTestServer;
using quorvane::testing::TestReply;
using quorvane::testing::TestRequest;

// Gives every request the same status and body; the lambda copies both by value so it outlives
// this call.
HttpsTestServer::Handler answer(int status, std::string body) {
  return [=](const TestRequest&) {
    TestReply reply;
    reply.status = status;
    reply.body = body;
    return reply;
  };
}

// Each run gets an empty HOME (a run may keep its assignment there) and the debug log off
// unless the test turns it on.
class RunTest : public ::testing::Test {
 protected:
  // trustTestCA comes first so the engine's HTTPS client accepts the test server's certificate.
  // mkdtemp replaces the XXXXXX in place, which is why the template's own buffer is passed.
  void SetUp() override {
    quorvane::testing::trustTestCA();
    std::string templ = (std::filesystem::temp_directory_path() / "qv-run-XXXXXX").string();
    home_ = mkdtemp(templ.data());
    if (const char* old = getenv("HOME")) oldHome_ = old;
    setenv("HOME", home_.c_str(), 1);
    unsetenv("QUORVANE_DEBUG");
  }
  // Removes the temporary home recursively, together with anything a run stored there.
  void TearDown() override {
    setenv("HOME", oldHome_.c_str(), 1);
    unsetenv("QUORVANE_DEBUG");
    std::filesystem::remove_all(home_);
  }

  // Starts from the Development profile and swaps only its base URL; the 5 second assignment limit
  // keeps an unreachable server from stalling a case.
  static Tunnel tunnelFor(const std::string& baseURL) {
    TunnelOptions options;
    options.loadProfile = [baseURL] {
      config::Config cfg = config::environments::Development;
      cfg.BaseURL = baseURL;
      return cfg;
    };
    options.assignTimeLimit = seconds(5);
    return Tunnel(options);
  }

  std::filesystem::path home_;
  std::string oldHome_;
};

TEST_F(RunTest, EachEntryPointAsksForItsKindOfTunnel) {
  HttpsTestServer server(answer(200, R"({"server_addr":"127.0.0.1:1","subdomain":"myapp"})"));
  std::vector<std::string> seen;
  auto observer = [&seen](const std::string& line) { seen.push_back(line); };
  using Entry = base::Status (*)(Tunnel&, const StatusObserver&);
  // Run with an empty type asks for "http", the same as RunHTTP, while RunTCP and RunTLS send
  // "tcp" and "tls".
  const std::pair<Entry, std::string> entries[] = {
      {[](Tunnel& t, const StatusObserver& o) { return t.Run(3333, "tok", "myapp", "v1", "", o); },
       "http"},
      {[](Tunnel& t, const StatusObserver& o) { return t.RunHTTP(3333, "tok", "myapp", "v1", o); },
       "http"},
      {[](Tunnel& t, const StatusObserver& o) { return t.RunTCP(3333, "tok", "myapp", "v1", o); },
       "tcp"},
      {[](Tunnel& t, const StatusObserver& o) { return t.RunTLS(3333, "tok", "myapp", "v1", o); },
       "tls"},
  };
  for (std::size_t i = 0; i < std::size(entries); ++i) {
    SCOPED_TRACE(entries[i].second);
    seen.clear();
    Tunnel tunnel = tunnelFor(server.baseURL());
    // Nothing listens at the assigned server, so the run ends after its assignment.
    base::Status status = entries[i].first(tunnel, observer);
    EXPECT_FALSE(status.ok());
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), "Connecting...");
    // The server keeps its requests in arrival order, so request i is the one made by entry i. The
    // form body lists its fields in alphabetical order.
    TestRequest request = server.requests().at(i);
    EXPECT_EQ(request.body, "name=myapp&token=tok&type=" + entries[i].second + "&version=v1");
  }
}

TEST_F(RunTest, AssignmentFailuresEndTheRunWithTheirMessage) {
  HttpsTestServer refusing(answer(409, R"({"error":"subdomain myapp is already in use"})"));
  HttpsTestServer outdated(answer(426, R"({"min_version":"v9"})"));
  HttpsTestServer garbled(answer(200, "<html>"));
  struct Case {
    std::string base;
    bool observer;
    std::string want;  // prefix of the message
  };
  // Four failures each end the run with their message: no server, a non-JSON 200 reply, a 409
  // refusal and a 426 outdated client. The 409 message gains a retry hint, and the 426 one names
  // both versions before an update link. The same cases with and without an observer show the
  // message does not depend on it.
  const Case cases[] = {
      {"https://127.0.0.1:1", true, "assignment failed: cannot reach https://127.0.0.1:1/tunnels/assign: "},
      {"https://127.0.0.1:1", false, "assignment failed: cannot reach https://127.0.0.1:1/tunnels/assign: "},
      {garbled.baseURL(), true, "assignment failed: invalid response from server"},
      {refusing.baseURL(), true,
       "subdomain myapp is already in use\n\nTry again in a minute or choose a different name."},
      {refusing.baseURL(), false,
       "subdomain myapp is already in use\n\nTry again in a minute or choose a different name."},
      {outdated.baseURL(), false, "client outdated (current: v1, minimum: v9)\n\nPlease update at: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + (c.observer ? " with observer" : " without observer"));
    std::vector<std::string> seen;
    StatusObserver observer;
    if (c.observer) observer = [&seen](const std::string& line) { seen.push_back(line); };
    Tunnel tunnel = tunnelFor(c.base);
    ::testing::internal::CaptureStdout();
    base::Status status = tunnel.Run(3333, "tok", "myapp", "v1", "http", observer);
    std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(status.ok());
    // rfind at position 0 only matches at the start, so this is a prefix check; the rest of the
    // text, such as the connect error or the link, varies.
    EXPECT_EQ(status.error().text().rfind(c.want, 0), 0u) << status.error().text();
    EXPECT_FALSE(status.error().isFatal()) << "the fatal marker must not leave the engine";
    // Nothing reaches stdout in any case, and an observer sees only the first "Connecting..."
    // line.
    EXPECT_EQ(printed, "");
    if (c.observer) {
      EXPECT_EQ(seen, std::vector<std::string>{"Connecting..."});
    }
  }
}

TEST_F(RunTest, DebugEventsMirrorTheTokenButNeverPrintIt) {
  const std::string token = "secret-token-5f2c";
  // Answers "/log" with 204 and an empty body, and anything else with the assignment. Debug events
  // sent to the log endpoint then succeed while the run still stops at the unreachable server.
  HttpsTestServer server([](const TestRequest& r) {
    TestReply reply;
    reply.status = r.target == "/log" ? 204 : 200;
    if (r.target != "/log") reply.body = R"({"server_addr":"127.0.0.1:1","subdomain":"myapp"})";
    return reply;
  });
  setenv("QUORVANE_DEBUG", "1", 1);
  Tunnel tunnel = tunnelFor(server.baseURL());
  ::testing::internal::CaptureStderr();
  (void)tunnel.Run(3333, token, "myapp", "v1", "", [](const std::string&) {});
  // The debug headers on stderr end in an ANSI reset sequence and are followed by indented "key =
  // value" lines, which the checks below look for.
  std::string console = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(console.find(token), std::string::npos) << console;
  EXPECT_NE(console.find("DEBUG starting tunnel\033[0m\n"), std::string::npos) << console;
  EXPECT_NE(console.find("  protocol = \n"), std::string::npos) << "shown as passed, empty";
  EXPECT_NE(console.find("  api_url = " + server.baseURL() + "/tunnels/assign\n"),
            std::string::npos);
  EXPECT_NE(console.find("DEBUG assigned\033[0m\n"), std::string::npos) << console;
  EXPECT_NE(console.find("  server = 127.0.0.1:1\n"), std::string::npos);

  // Waits up to 10 seconds for at least three requests, the assignment and debug events, before
  // inspecting them, since they may not all have arrived when Run returns.
  ASSERT_TRUE(server.waitForRequests(3, seconds(10)));
  bool mirroredWithToken = false;
  for (const TestRequest& r : server.requests()) {
    // The token must appear in a mirrored JSON body even though the console text never contains
    // it.
    if (r.target == "/log" && r.body.find("\"token\":\"" + token + "\"") != std::string::npos) {
      mirroredWithToken = true;
    }
  }
  EXPECT_TRUE(mirroredWithToken);
}

}  // namespace
}  // namespace quorvane::tunnel
