#include "debuglog/debuglog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <regex>
#include <vector>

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

constexpr const char* kChildURL = "QUORVANE_TEST_MIRROR_URL";
constexpr const char* kChildPause = "QUORVANE_TEST_MIRROR_PAUSE_US";

// Runs this test binary again as a fresh process that only runs DISABLED_LogsAndExits (a process of its
// own, so that nothing in it has touched OpenSSL before the debug log does). Returns its exit
// status, or -1 when it crashed or had to be killed after 10 s.
int logAndExitInChild(const std::string& url, int pauseMicros) {
  std::string filter = "--gtest_filter=DebugLogExit.DISABLED_LogsAndExits";
  std::string alsoDisabled = "--gtest_also_run_disabled_tests";
  char self[] = "/proc/self/exe";
  char* argv[] = {self, filter.data(), alsoDisabled.data(), nullptr};
  std::vector<std::string> env{std::string(kChildURL) + "=" + url,
                               std::string(kChildPause) + "=" + std::to_string(pauseMicros),
                               "QUORVANE_DEBUG=1",
                               "SSL_CERT_FILE=" + quorvane::testing::testCAFile()};
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, self, &quiet, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) return -1;
  auto deadline = steady_clock::now() + seconds(10);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    poll(nullptr, 0, 5);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The child's side of the tests below: disabled, so it runs only when a test asks for it.
TEST(DebugLogExit, DISABLED_LogsAndExits) {
  const char* url = getenv(kChildURL);
  ASSERT_NE(url, nullptr) << "runs only as the child of the other DebugLogExit tests";
  Init(url, "tok");
  for (int i = 0; i < 4; ++i) Debug("last words", {{"i", std::int64_t{i}}});
  usleep(std::atoi(getenv(kChildPause)));
  std::exit(0);
}

TEST(DebugLogExit, PendingMirrorRequestsDoNotHoldUpExit) {
  int port = 0;
  int listener = blackHole(port);
  auto start = steady_clock::now();
  EXPECT_EQ(logAndExitInChild("https://127.0.0.1:" + std::to_string(port), 200'000), 0);
  EXPECT_LT(steady_clock::now() - start, seconds(5));
  pollfd pending{listener, POLLIN, 0};
  EXPECT_EQ(poll(&pending, 1, 0), 1) << "the mirror request never reached the endpoint";
  close(listener);
}

TEST(DebugLogExit, MirrorRequestsInFlightDoNotCrashTheExit) {
  quorvane::testing::trustTestCA();
  HttpsTestServer server(answer(204));
  // Exiting while requests are mid-handshake crashed about one exit in four; twenty runs make
  // a regression near certain to show.
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    ASSERT_EQ(logAndExitInChild(server.baseURL(), 2000), 0);
  }
}

}  // namespace
}  // namespace quorvane::debuglog
