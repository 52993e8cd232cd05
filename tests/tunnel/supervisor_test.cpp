/*
 * Tests superviseTunnel, the reconnect loop around a tunnel, through injected hooks for
 * connecting, reassigning, sleeping and printing. FakeRun gives each connect attempt the next
 * scripted outcome, or EOF once the script runs out, and each reassignment the next scripted
 * result. It records subdomains, reconnect flags, delays and output. The tests pin a 20-attempt
 * limit and a doubling delay capped at 32 seconds. They also cover reassignment before every third
 * attempt from the fourth on, the stop on a fatal error or success, and the single attempt made
 * with an observer.
 */
#include "tunnel/supervisor.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace quorvane::tunnel {
namespace {

using namespace std::chrono;
using base::Error;
using base::Result;
using base::Status;

// Records what the supervisor does; each attempt's outcome comes from `outcomes` in turn.
struct FakeRun {
  std::vector<Status> outcomes;
  std::vector<Result<AssignResponse>> reassignments;
  std::vector<std::string> connectedTo;  // subdomain of each attempt
  std::vector<bool> reconnecting;
  std::vector<std::string> reassignNames;
  std::vector<int> reassignBeforeAttempt;
  std::vector<nanoseconds> sleeps;
  std::ostringstream out;

  // connect and reassign index by how many calls came before, so scripts are consumed in call
  // order; reassignBeforeAttempt stores the number of the attempt about to be made.
  SupervisorHooks hooks() {
    SupervisorHooks h;
    h.connect = [this](const AssignResponse& a, bool again) {
      connectedTo.push_back(a.Subdomain);
      reconnecting.push_back(again);
      std::size_t i = connectedTo.size() - 1;
      // Past the script, every attempt ends with an ordinary, non-fatal EOF, so the loop continues
      // until the limit.
      return i < outcomes.size() ? outcomes[i] : Status(Error("tunnel closed: EOF"));
    };
    h.reassign = [this](const std::string& name) -> Result<AssignResponse> {
      reassignNames.push_back(name);
      reassignBeforeAttempt.push_back(static_cast<int>(connectedTo.size()) + 1);
      std::size_t i = reassignNames.size() - 1;
      return i < reassignments.size() ? reassignments[i] : Error("cannot reach api");
    };
    h.sleep = [this](nanoseconds d) { sleeps.push_back(d); };
    h.out = &out;
    return h;
  }
};

config::Config profile() {
  config::Config cfg;
  cfg.SupportEmail = "help@example.net";
  return cfg;
}

AssignResponse initial() {
  AssignResponse a;
  a.ServerAddr = "10.0.0.1:7000";
  a.Subdomain = "first";
  return a;
}

TEST(Supervisor, SpendsTwentyAttemptsOnTheFullSchedule) {
  FakeRun run;
  AssignResponse moved = initial();
  moved.Subdomain = "second";
  moved.ServerAddr = "10.0.0.2:7000";
  // Before attempt 4 the service moves the tunnel; before 7 it refuses (ignored); later ones fail.
  run.reassignments = {moved, Error::fatal(Error("name taken"))};
  // Reassignments are taken in order. The first moves the tunnel to "second" on another server.
  // The fatal refusal is ignored and "second" is kept, as it is after each later "cannot reach
  // api" error.
  Status result = superviseTunnel(profile(), initial(), nullptr, run.hooks());

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "tunnel closed: max reconnect attempts reached");
  // The final error has no cause, so the last attempt's error is not chained into it.
  EXPECT_EQ(result.error().cause(), nullptr);
  ASSERT_EQ(run.connectedTo.size(), 20u);
  EXPECT_FALSE(run.reconnecting[0]);
  for (std::size_t i = 1; i < 20; ++i) EXPECT_TRUE(run.reconnecting[i]);

  // Nineteen sleeps for twenty attempts, one before each reconnect: 1, 2, 4, 8 and 16 seconds,
  // then 32 for the remaining fourteen.
  std::vector<nanoseconds> wantSleeps = {1s, 2s, 4s, 8s, 16s};
  wantSleeps.resize(19, 32s);
  EXPECT_EQ(run.sleeps, wantSleeps);

  // Reassignment is requested under the current subdomain, which becomes "second" once the first
  // one succeeds. So attempt 3 (index 2) still uses "first" and attempt 4 uses "second".
  EXPECT_EQ(run.reassignBeforeAttempt, (std::vector<int>{4, 7, 10, 13, 16, 19}));
  EXPECT_EQ(run.reassignNames[0], "first");
  for (std::size_t i = 1; i < run.reassignNames.size(); ++i) EXPECT_EQ(run.reassignNames[i], "second");
  EXPECT_EQ(run.connectedTo[2], "first");
  EXPECT_EQ(run.connectedTo[3], "second");
  EXPECT_EQ(run.connectedTo[19], "second");

  const std::string text = run.out.str();
  // Countdown lines clear the line with "\033[2K\r" and number reconnects from 1, so 19/20 is the
  // highest shown and "20/20" never appears.
  EXPECT_NE(text.find("\033[2K\rReconnecting in 32s (attempt 19/20)..."), std::string::npos);
  EXPECT_EQ(text.find("20/20"), std::string::npos);
  EXPECT_EQ(text.find("attempt 0/"), std::string::npos);
}

TEST(Supervisor, PrintsTheDropAndCountdownLines) {
  FakeRun run;
  run.outcomes = {Error("cannot reach server 10.0.0.1:7000: refused"),
                  Error::fatal(Error("subdomain not allowed"))};
  Status result = superviseTunnel(profile(), initial(), nullptr, run.hooks());

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "subdomain not allowed");
  EXPECT_FALSE(result.error().isFatal());  // the marker stays inside the engine
  EXPECT_EQ(run.connectedTo.size(), 2u);
  // A non-fatal drop prints its cause and a dim support line, then a countdown and a
  // "Reconnecting..." line. The fatal second outcome ends the loop without printing anything.
  EXPECT_EQ(run.out.str(),
            "\033[2K\rDisconnected (cannot reach server 10.0.0.1:7000: refused)\n"
            "\033[2mIf the problem persists, contact us: help@example.net\033[0m\n"
            "\033[2K\rReconnecting in 1s (attempt 1/20)..."
            "\033[2K\rReconnecting...");
}

TEST(Supervisor, StopsAtOnceOnFatalOrSuccess) {
  struct Case {
    std::vector<Status> outcomes;
    std::size_t wantAttempts;
    bool wantOk;
  };
  // Nine ordinary EOFs and then a fatal refusal, so the loop stops at attempt 10, well before the
  // limit.
  std::vector<Status> lateFatal(9, Status(Error("tunnel closed: EOF")));
  lateFatal.push_back(Error::fatal(Error("refused")));
  // A fatal first outcome stops after one attempt, and a success on the second attempt returns an
  // ok status.
  const Case cases[] = {
      {{Error::fatal(Error("refused"))}, 1, false},
      {lateFatal, 10, false},
      {{Error("x"), Status()}, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantAttempts);
    FakeRun run;
    run.outcomes = c.outcomes;
    Status result = superviseTunnel(profile(), initial(), nullptr, run.hooks());
    EXPECT_EQ(result.ok(), c.wantOk);
    if (!c.wantOk) {
      EXPECT_EQ(result.error().text(), "refused");
    }
    EXPECT_EQ(run.connectedTo.size(), c.wantAttempts);
  }
}

TEST(Supervisor, ObserverGetsOneAttemptAndNoTerminalOutput) {
  FakeRun run;
  std::vector<std::string> seen;
  // With an observer, the drop is reported to it as one line, and nothing is slept, reassigned or
  // printed. The run then ends with the max-attempts error after a single attempt.
  Status result = superviseTunnel(profile(), initial(),
                                  [&](const std::string& s) { seen.push_back(s); }, run.hooks());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "tunnel closed: max reconnect attempts reached");
  EXPECT_EQ(seen, std::vector<std::string>{"Disconnected: tunnel closed: EOF"});
  EXPECT_EQ(run.connectedTo.size(), 1u);
  EXPECT_TRUE(run.sleeps.empty());
  EXPECT_TRUE(run.reassignNames.empty());
  EXPECT_EQ(run.out.str(), "");
}

}  // namespace
}  // namespace quorvane::tunnel
