#include "display/readiness.h"

#include <array>
#include <string_view>
#include <system_error>
#include <thread>

#include "display/banner.h"
#include "display/probe.h"
#include "display/probe_url.h"

namespace quorvane::display {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<std::string_view, 10> kSpinnerFrames = {"⠋", "⠙", "⠹", "⠸", "⠼",
                                                             "⠴", "⠦", "⠧", "⠇", "⠏"};

// Ticks at start + k * interval. Ticks missed while the caller was busy do not pile up: a tick
// taken late makes the next one due at the first point after it was taken, and a tick that fell
// while busy is due at once.
class Ticker {
 public:
  explicit Ticker(Clock::duration interval)
      : start_(Clock::now()), interval_(interval), due_(start_ + interval) {}
  Clock::time_point due() const { return due_; }
  // The tick due was taken at `now`.
  void taken(Clock::time_point now) { due_ = start_ + ((now - start_) / interval_ + 1) * interval_; }

 private:
  Clock::time_point start_;
  Clock::duration interval_;
  Clock::time_point due_;
};

void printHints(const std::string& supportEmail, const std::string& publicURL, int localPort,
                const std::string& protocol, std::ostream& out) {
  PrintTunnelInfo(publicURL, localPort, supportEmail, protocol, out);
  out << "\n⏳  Still tuning network... Try your URL now.\n"
      << "    If it doesn't open yet, use an incognito/private browser window and try again.\n";
  out.flush();
}

}  // namespace

void waitForDNSAndNotify(const std::string& supportEmail, const std::string& publicURL,
                         int localPort, const std::string& protocol,
                         const StatusObserver& onStatus, const ReadinessOptions& options) {
  if (onStatus) {
    onStatus("Connected: " + publicURL);
  } else {
    printHints(supportEmail, publicURL, localPort, protocol, *options.out);
  }
  Clock::time_point deadline = Clock::now() + options.deadline;

  // One value, put once: the probe thread never waits on it.
  std::promise<bool> promise;
  std::future<bool> ready = promise.get_future();
  std::jthread probe;
  try {
    probe = std::jthread([&promise, deadline, &publicURL, &protocol, &options] {
      promise.set_value(waitForDNS(deadline, publicURL, protocol, options).ok());
    });
  } catch (const std::system_error&) {
    promise.set_value(false);  // no thread to probe on: report "not known to be ready"
  }

  if (onStatus) {
    onStatus((ready.get() ? "DNS ready: " : "DNS pending: ") + publicURL);
  } else {
    showCLIDNSReadySpinner(publicURL, ready, options);
  }
}

base::Status waitForDNS(Clock::time_point deadline, const std::string& publicURL,
                        const std::string& protocol, const ReadinessOptions& options) {
  base::Result<ProbeURL> url = parseProbeURL(publicURL);
  if (!url) return base::Error::wrap("invalid public url", url.error());
  ProbeClient client{options.probeTimeout};
  if (pingOnce(client, *url, protocol)) return {};
  Ticker ticker(options.probeInterval);
  for (;;) {
    std::this_thread::sleep_until(std::min(deadline, ticker.due()));
    Clock::time_point now = Clock::now();
    if (now >= deadline) return base::Error("deadline exceeded", base::ErrorKind::Timeout);
    ticker.taken(now);
    if (pingOnce(client, *url, protocol)) return {};
  }
}

void showCLIDNSReadySpinner(const std::string& publicURL, std::future<bool>& ready,
                            const ReadinessOptions& options) {
  std::ostream& out = *options.out;
  Ticker ticker(options.spinnerInterval);
  std::size_t frame = 0;
  while (ready.wait_until(ticker.due()) != std::future_status::ready) {
    out << "\033[2K\r" << kSpinnerFrames[frame % kSpinnerFrames.size()]
        << "  Still tuning network... try your URL now" << std::flush;
    ++frame;
    ticker.taken(Clock::now());
  }
  out << "\033[2K\r";
  if (ready.get()) {
    out << "\033[32m✓\033[0m  Network ready — " << publicURL << " should work everywhere now.\n";
  } else {
    out << "\033[33m!\033[0m  URL is live — if it doesn't open, wait a minute and try an "
           "incognito window.\n";
  }
  out.flush();
}

}  // namespace quorvane::display
