/*
 * Drives connection attempts through injected hooks until one succeeds, one fails fatally, or the
 * attempt budget is spent. Before each retry it prints a countdown, sleeps the current delay,
 * doubles the delay, and after every third ended attempt asks for a fresh assignment. After each
 * non-fatal failure it logs the error and reports the drop, either to the observer or to the
 * terminal.
 */
#include "tunnel/supervisor.h"

#include "base/text.h"
#include "debuglog/debuglog.h"

namespace quorvane::tunnel {
namespace {

using namespace std::chrono_literals;
using base::Error;
using base::Status;

constexpr std::chrono::nanoseconds kFirstDelay = 1s;
// Delays double while below this, so the longest is 32 s.
constexpr std::chrono::nanoseconds kDelayGrowthLimit = 30s;
// Every third ended attempt asks the service again before retrying.
constexpr int kReassignEvery = 3;

void reassign(AssignResponse& assignment, const SupervisorHooks& hooks) {
  base::Result<AssignResponse> fresh = hooks.reassign(assignment.Subdomain);
  // A failed re-assignment, refusals included, leaves the retry to the previous server.
  if (!fresh) return;
  assignment = std::move(*fresh);
  debuglog::Debug("re-assigned", {{"server", assignment.ServerAddr},
                                  {"subdomain", assignment.Subdomain},
                                  {"public_port", assignment.PublicPort}});
}

void reportDrop(const config::Config& cfg, const Error& err,
                const std::function<void(const std::string&)>& onStatus, std::ostream& out) {
  if (onStatus) {
    onStatus("Disconnected: " + err.text());
    return;
  }
  // \033[2K\r clears the line holding the reconnect countdown, \033[2m dims the support line, and
  // \033[0m resets the style.
  out << "\033[2K\rDisconnected (" << err.text() << ")\n"
      << "\033[2mIf the problem persists, contact us: " << cfg.SupportEmail << "\033[0m\n";
  out.flush();
}

}  // namespace

Status superviseTunnel(const config::Config& cfg, AssignResponse assignment,
                       const std::function<void(const std::string&)>& onStatus,
                       const SupervisorHooks& hooks) {
  // With an observer the loop ends after its first failure, so no sleep or re-assignment happens.
  const int maxAttempts = onStatus ? 1 : kMaxReconnectAttempts;
  int attempt = 0;
  bool firstConnect = true;
  std::chrono::nanoseconds backoff = kFirstDelay;
  std::ostream& out = *hooks.out;

  while (attempt < maxAttempts) {
    if (!firstConnect) {
      out << "\033[2K\rReconnecting in "
          << base::formatDuration(std::chrono::round<std::chrono::seconds>(backoff))
          << " (attempt " << attempt << "/" << maxAttempts << ")...";
      out.flush();
      hooks.sleep(backoff);
      // Doubled after sleeping, so the countdown always shows the delay actually waited. Example:
      // 1, 2, 4, 8, 16, 32, then 32 s again.
      if (backoff < kDelayGrowthLimit) backoff *= 2;
      out << "\033[2K\rReconnecting...";
      out.flush();
      // attempt is the number of ended attempts here, so the values 3, 6, 9 re-assign before the
      // fourth, seventh and tenth attempts.
      if (attempt % kReassignEvery == 0) reassign(assignment, hooks);
    }

    Status result = hooks.connect(assignment, !firstConnect);
    if (result) return result;
    const Error& err = result.error();
    // A fatal error ends the run at once, without being counted or reported as a drop.
    if (isFatal(err)) return err.unwrapFatal();

    ++attempt;
    debuglog::Error("tunnel disconnected",
                    {{"error", err.text()}, {"attempt", std::int64_t{attempt}}});
    reportDrop(cfg, err, onStatus, out);
    firstConnect = false;
  }
  return Error("tunnel closed: max reconnect attempts reached");
}

}  // namespace quorvane::tunnel
