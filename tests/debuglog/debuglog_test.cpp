#include "debuglog/debuglog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <regex>

#include "debuglog/format.h"
#include "support/https_test_server.h"

namespace quorvane::debuglog {
namespace {

using namespace std::chrono;
using quorvane::testing::HttpsTestServer;
using quorvane::testing::TestReply;
using quorvane::testing::TestRequest;

// 2026-12-17 at `hh:mm:ss` UTC plus `micros`.
system_clock::time_point utc(int hh, int mm, int ss, int micros) {
  sys_days day = year{2026} / December / 17;
  return day + hours(hh) + minutes(mm) + seconds(ss) + microseconds(micros);
}

void setDebugEnv(const char* value) {
  if (value == nullptr) {
    unsetenv("QUORVANE_DEBUG");
  } else {
    setenv("QUORVANE_DEBUG", value, 1);
  }
}

// Answers every request with `status`, after `delay` (cut short when the server stops).
HttpsTestServer::Handler answer(int status, milliseconds delay = {}) {
  return [=](const TestRequest&) {
    TestReply reply;
    reply.status = status;
    reply.delay = delay;
    return reply;
  };
}

TEST(ConsoleText, ColoursByLevelAndCutsMilliseconds) {
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    std::string level;
    system_clock::time_point at;
    std::string want;
  };
  const Case cases[] = {
      {"debug", utc(9, 5, 3, 42999), "\033[36m[09:05:03.042] DEBUG hello\033[0m\n"},
      {"info", utc(12, 0, 0, 900), "\033[32m[12:00:00.000] INFO hello\033[0m\n"},
      {"warn", utc(23, 59, 59, 999999), "\033[33m[23:59:59.999] WARN hello\033[0m\n"},
      {"error", utc(0, 0, 0, 1000), "\033[31m[00:00:00.001] ERROR hello\033[0m\n"},
      {"notice", utc(1, 2, 3, 0), "[01:02:03.000] NOTICE hello\033[0m\n"},
      {"Debug", utc(1, 2, 3, 0), "[01:02:03.000] DEBUG hello\033[0m\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(consoleText(c.level, "hello", {}, c.at), c.want);
  }
}

TEST(ConsoleText, WritesOneUncolouredLinePerMetadataEntry) {
  setenv("TZ", "UTC", 1);
  tzset();
  Metadata metadata{{"port", std::int64_t{3333}}, {"domain", "myapp"}, {"ok", false}};
  std::string text = consoleText("debug", "starting tunnel", metadata, utc(9, 0, 0, 0));
  EXPECT_EQ(text,
            "\033[36m[09:00:00.000] DEBUG starting tunnel\033[0m\n"
            "  domain = myapp\n"
            "  ok = false\n"
            "  port = 3333\n");
}

TEST(ValueText, PrintsValuesInTheirDefaultForm) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<Value, std::string> cases[] = {
      {std::string("a b"), "a b"}, {std::int64_t{-7}, "-7"},  {true, "true"},
      {1.5, "1.5"},                {0.0001, "0.0001"},         {0.00001, "1e-05"},
      {1e20, "100000000000000000000"}, {1e21, "1e+21"},       {std::nan(""), "NaN"},
      {inf, "+Inf"},               {-inf, "-Inf"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(valueText(value), want);
}

TEST(MirrorBody, IsCompactWithSortedKeysAndMetadataOnlyWhenPresent) {
  EXPECT_EQ(mirrorBody("debug", "no metadata", {}, ""),
            R"({"level":"debug","message":"no metadata","token":""})");
  Metadata metadata{{"z", "x"}, {"attempt", std::int64_t{3}}, {"ok", true}, {"ratio", 0.5}};
  EXPECT_EQ(mirrorBody("Error", "m", metadata, "tok"),
            R"({"level":"Error","message":"m","metadata":{"attempt":3,"ok":true,"ratio":0.5,"z":"x"},"token":"tok"})");
  EXPECT_EQ(mirrorBody("debug", "m", {{"bad", std::nan("")}}, "tok"), std::nullopt);
}

TEST(DebugLog, OnlyTheExactValueOneSwitchesItOn) {
  quorvane::testing::trustTestCA();
  HttpsTestServer server(answer(204));
  const char* offValues[] = {nullptr, "", "true", "yes", "01", " 1", "1 ", "0"};
  for (const char* value : offValues) {
    SCOPED_TRACE(value == nullptr ? "(unset)" : value);
    setDebugEnv(value);
    Init(server.baseURL(), "tok");
    ::testing::internal::CaptureStderr();
    Debug("hidden", {{"k", "v"}});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  setDebugEnv("1");
  Init(server.baseURL(), "tok");
  ::testing::internal::CaptureStderr();
  Debug("shown");
  EXPECT_NE(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(server.waitForRequests(1, seconds(10)));
  std::vector<TestRequest> got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].body.find("\"shown\""), std::string::npos) << got[0].body;
  setDebugEnv(nullptr);
}

TEST(DebugLog, PrintsAndMirrorsEachEvent) {
  quorvane::testing::trustTestCA();
  HttpsTestServer server(answer(204));
  setDebugEnv("1");
  Init(server.baseURL(), "");
  ::testing::internal::CaptureStderr();
  Error("assign error", {{"error", "name \"x\" already in use"}, {"attempt", std::int64_t{2}}});
  Log("notice", "plain");
  std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(console, std::regex("\033\\[31m\\[\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] "
                                                   "ERROR assign error\033\\[0m\n"
                                                   "  attempt = 2\n"
                                                   "  error = name \"x\" already in use\n"
                                                   "\\[[^\\]]+\\] NOTICE plain\033\\[0m\n")))
      << console;

  ASSERT_TRUE(server.waitForRequests(2, seconds(10)));
  std::vector<std::string> bodies;
  for (const TestRequest& r : server.requests()) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/log");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    bodies.push_back(r.body);
  }
  std::sort(bodies.begin(), bodies.end());  // mirror threads race each other
  EXPECT_EQ(bodies[0],
            R"({"level":"error","message":"assign error","metadata":{"attempt":2,"error":"name \"x\" already in use"},"token":""})");
  EXPECT_EQ(bodies[1], R"({"level":"notice","message":"plain","token":""})");
  setDebugEnv(nullptr);
}

TEST(DebugLog, AnEventWithoutJsonFormIsPrintedButNotMirrored) {
  quorvane::testing::trustTestCA();
  HttpsTestServer server(answer(204));
  setDebugEnv("1");
  Init(server.baseURL(), "tok");
  ::testing::internal::CaptureStderr();
  Debug("odd", {{"ratio", std::numeric_limits<double>::infinity()}});
  Debug("after");
  std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(console.find("DEBUG odd\033[0m\n  ratio = +Inf\n"), std::string::npos) << console;
  ASSERT_TRUE(server.waitForRequests(1, seconds(10)));
  EXPECT_FALSE(server.waitForRequests(2, milliseconds(300)));
  EXPECT_NE(server.requests().at(0).body.find("\"after\""), std::string::npos);
  setDebugEnv(nullptr);
}

TEST(DebugLog, SlowOrDeadMirrorDoesNotDelayTheCaller) {
  quorvane::testing::trustTestCA();
  HttpsTestServer slow(answer(200, seconds(60)));
  setDebugEnv("1");
  for (const std::string& base : {slow.baseURL(), std::string("https://127.0.0.1:1")}) {
    SCOPED_TRACE(base);
    Init(base, "tok");
    ::testing::internal::CaptureStderr();
    auto start = steady_clock::now();
    for (int i = 0; i < 5; ++i) Debug("event");
    auto elapsed = steady_clock::now() - start;
    ::testing::internal::GetCapturedStderr();
    EXPECT_LT(elapsed, seconds(2));
  }
  EXPECT_TRUE(slow.waitForRequests(5, seconds(10)));
  setDebugEnv(nullptr);
}

// Listens on loopback and never accepts: a mirror request to it hangs in its TLS handshake.
int blackHole(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  listen(fd, 8);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Logs one event towards an endpoint that never answers, then exits once the request is
// pending. A hanging exit dies by SIGALRM instead of exiting with status 0.
void exitWithPendingMirror() {
  alarm(10);
  int port = 0;
  int listener = blackHole(port);
  setDebugEnv("1");
  Init("https://127.0.0.1:" + std::to_string(port), "tok");
  Debug("last words");
  pollfd pending{listener, POLLIN, 0};
  if (poll(&pending, 1, 5000) != 1) std::_Exit(3);  // the mirror never connected
  std::exit(0);
}

TEST(DebugLogDeathTest, PendingMirrorRequestsDoNotHoldUpExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exitWithPendingMirror(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvane::debuglog
