/*
 * Drives the readiness notice against local servers and ports and checks its output exactly: the
 * tunnel info and two hint lines first, then spinner frames each preceded by a line clear, then
 * one ready or pending line. Any HTTP status, or a port that starts listening for tcp URLs, counts
 * as ready. Refused connections, untrusted certificates and unparsable URLs count as not ready.
 * With an observer callback the texts go to it and the stream stays empty.
 */
#include "display/readiness.h"

#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <thread>

#include "display/banner.h"
#include "probe_fixtures.h"

namespace quorvane::display {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::HttpsTestServer;
using quorvane::testing::TestReply;
using quorvane::testing::TestRequest;
using Clock = std::chrono::steady_clock;

constexpr const char* kSupport = "support@quorvane.net";
// Erases the whole terminal line and returns the cursor to its start, so each frame or final line
// overwrites the one before.
constexpr std::string_view kClear = "\033[2K\r";
// Glyphs shown in turn; the frame index is taken modulo 10, so the eleventh frame repeats the
// first.
constexpr std::array<std::string_view, 10> kFrames = {"⠋", "⠙", "⠹", "⠸", "⠼",
                                                      "⠴", "⠦", "⠧", "⠇", "⠏"};

std::string readyLine(const std::string& url) {
  return "\033[32m✓\033[0m  Network ready — " + url + " should work everywhere now.\n";
}
// Printed instead of the ready line when probing ends without success.
const std::string kPendingLine =
    "\033[33m!\033[0m  URL is live — if it doesn't open, wait a minute and try an incognito "
    "window.\n";

// What the notice prints before it starts probing.
std::string hints(const std::string& url, int port, const std::string& protocol) {
  std::ostringstream out;
  PrintTunnelInfo(url, port, kSupport, protocol, out);
  return out.str() + "\n⏳  Still tuning network... Try your URL now.\n" +
         "    If it doesn't open yet, use an incognito/private browser window and try again.\n";
}

// Probes every 50 ms with a 2 s limit per probe so cases settle quickly; the caller picks the
// overall deadline and the stream that gets the output.
ReadinessOptions fast(std::ostream& out, std::chrono::milliseconds deadline) {
  ReadinessOptions options;
  options.deadline = deadline;
  options.probeInterval = 50ms;
  options.probeTimeout = 2s;
  options.out = &out;
  return options;
}

// The output after the hint lines; fails the test when the hints are not there first.
std::string afterHints(const std::string& printed, const std::string& url, int port,
                       const std::string& protocol) {
  std::string head = hints(url, port, protocol);
  EXPECT_TRUE(printed.starts_with(head)) << printed;
  // Falls back to the whole output after a failed expectation, so the next comparison still shows
  // what was printed.
  return printed.starts_with(head) ? printed.substr(head.size()) : printed;
}

// Plain-HTTP server (TLS off) that gives every request the same status and headers and records
// what it received.
HttpsTestServer answering(int status, std::vector<std::pair<std::string, std::string>> headers = {}) {
  return HttpsTestServer(
      [status, headers](const TestRequest&) {
        TestReply reply;
        reply.status = status;
        reply.headers = headers;
        return reply;
      },
      /*tls=*/false);
}

TEST(WaitForDNSAndNotify, AnyHTTPAnswerIsReadyAtOnceWithoutSpinnerFrame) {
  struct Case {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string protocol;
  };
  const Case cases[] = {
      {404, {}, "http"},
      {502, {}, "http"},
      {302, {{"Location", "/elsewhere"}}, "http"},
      {200, {}, "HTTP"},  // upper case still probes over HTTP, not TCP
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    HttpsTestServer server = answering(c.status, c.headers);
    std::string url = server.baseURL() + "/";
    std::ostringstream out;
    ReadinessOptions options = fast(out, 10s);
    options.spinnerInterval = 1s;  // a local answer comes long before the first frame
    waitForDNSAndNotify(kSupport, url, 3000, c.protocol, nullptr, options);

    // Only a line clear and the ready line follow the hints: no spinner frame and no pending line.
    EXPECT_EQ(afterHints(out.str(), url, 3000, c.protocol), std::string(kClear) + readyLine(url));
    std::vector<TestRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);  // the redirect is not followed
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/");
  }
}

TEST(WaitForDNSAndNotify, PortThatRefusesThenListensTurnsSpinnerUntilReady) {
  testing::ProbeEvents events;
  testing::LoopbackPort port;
  std::string url = "tcp://" + port.address();
  std::ostringstream out;
  ReadinessOptions options = fast(out, 20s);
  // A 10 ms spinner over the 400 ms before the port listens gives well over ten frames, enough to
  // see the glyphs wrap.
  options.spinnerInterval = 10ms;
  // Runs the notice on its own thread so the test can make the port listen while probing goes on.
  auto notice = std::async(std::launch::async, [&] {
    waitForDNSAndNotify(kSupport, url, 2222, "tcp", nullptr, options);
  });
  std::this_thread::sleep_for(400ms);
  port.listen();
  ASSERT_EQ(notice.wait_for(10s), std::future_status::ready);

  std::string rest = afterHints(out.str(), url, 2222, "tcp");
  std::string_view tail = rest;
  std::size_t frames = 0;
  // Walks the output one frame at a time: each step must start with the line clear, and once the
  // text after a clear is not the next frame, the rest must be the ready line.
  for (;;) {
    ASSERT_TRUE(tail.starts_with(kClear)) << rest;
    tail.remove_prefix(kClear.size());
    std::string frame =
        std::string(kFrames[frames % 10]) + "  Still tuning network... try your URL now";
    if (!tail.starts_with(frame)) break;
    tail.remove_prefix(frame.size());
    ++frames;
  }
  EXPECT_GT(frames, 10u) << "the frames wrap around after the tenth";
  EXPECT_EQ(tail, readyLine(url));

  // Probe outcomes are also reported as events: failures from the refused phase, then one success
  // carrying the probed host.
  EXPECT_FALSE(events.withMessage("dns ping failed", 1).empty());
  auto ok = events.withMessage("dns ping succeeded", 1);
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0]["metadata"], (nlohmann::json{{"host", port.address()}}));
}

TEST(WaitForDNSAndNotify, UnparsableURLEndsAtOnceWithNotReadyLine) {
  const std::string url = "http://myapp.quorvane.net:port/";
  std::ostringstream out;
  auto start = Clock::now();
  waitForDNSAndNotify(kSupport, url, 3000, "http", nullptr, fast(out, 60s));
  // The 60 s deadline is not waited out, because a URL that cannot be parsed stops probing at
  // once.
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(afterHints(out.str(), url, 3000, "http"), std::string(kClear) + kPendingLine);

  // Calling the probe directly shows the reason, with the non-numeric port quoted.
  base::Status s = waitForDNS(Clock::now() + 60s, url, "http");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "invalid public url: parse \"" + url +
                                  "\": invalid port \":port\" after host");
}

TEST(WaitForDNSAndNotify, UntrustedCertificateIsNotReadyAndProbedAgain) {
  testing::ProbeEvents events;
  // Serves TLS with a certificate the prober does not trust, so each handshake fails before a
  // request is read.
  HttpsTestServer server([](const TestRequest&) { return TestReply{}; });  // CA not trusted
  std::string url = server.baseURL() + "/";
  std::ostringstream out;
  waitForDNSAndNotify(kSupport, url, 3000, "http", nullptr, fast(out, 1s));

  EXPECT_TRUE(out.str().ends_with(std::string(kClear) + kPendingLine));
  // No request reaches the handler, and two or more failures with the URL in their metadata show
  // the probe retried within the one-second deadline.
  EXPECT_TRUE(server.requests().empty());
  auto failed = events.withMessage("dns ping failed", 2);
  EXPECT_GE(failed.size(), 2u);
  for (const auto& e : failed) EXPECT_EQ(e["metadata"]["url"], url);
}

TEST(WaitForDNSAndNotify, URLThatNeverAnswersEndsAtTheDeadline) {
  testing::LoopbackPort refused;
  std::string url = "tcp://" + refused.address();
  std::ostringstream out;
  auto start = Clock::now();
  waitForDNSAndNotify(kSupport, url, 2222, "tcp", nullptr, fast(out, 300ms));
  auto took = Clock::now() - start;
  // The notice lasts at least the 300 ms deadline and ends well before 3 s.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(out.str().ends_with(std::string(kClear) + kPendingLine));
}

TEST(WaitForDNSAndNotify, ObserverGetsExactlyTwoTextsAndNothingIsPrinted) {
  HttpsTestServer server = answering(404);
  testing::LoopbackPort refused;
  struct Case {
    std::string url, protocol, last;
  };
  // One URL that answers, one refused port and one URL that cannot be parsed; only the first ends
  // as ready.
  const Case cases[] = {
      {server.baseURL(), "http", "DNS ready: "},
      {"tcp://" + refused.address(), "tcp", "DNS pending: "},
      {"http://[::1", "http", "DNS pending: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::ostringstream out;
    std::vector<std::string> texts;
    waitForDNSAndNotify(kSupport, c.url, 3000, c.protocol,
                        [&](const std::string& text) { texts.push_back(text); },
                        fast(out, 300ms));
    // The observer gets the connected text and then one final text; the hints, frames and final
    // line never reach the stream.
    EXPECT_EQ(texts, (std::vector<std::string>{"Connected: " + c.url, c.last + c.url}));
    EXPECT_EQ(out.str(), "");
  }
}

}  // namespace
}  // namespace quorvane::display
