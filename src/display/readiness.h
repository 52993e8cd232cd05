#pragma once
// The readiness notice after a run's first connection: the banner and hint lines, then a probe of
// the public URL on a thread of its own until it answers or the deadline passes, shown with a
// spinner (or reported to a status observer), then one line saying whether the URL is ready.
// Called on the thread that made the connection; forwarding keeps running on the network thread.
#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <string>

#include "base/error.h"

namespace quorvane::display {

using StatusObserver = std::function<void(const std::string&)>;

struct ReadinessOptions {
  std::chrono::milliseconds deadline{std::chrono::seconds(120)};
  std::chrono::milliseconds probeInterval{std::chrono::seconds(2)};
  std::chrono::milliseconds probeTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds spinnerInterval{100};
  std::ostream* out = &std::cout;
};

// Returns when the notice has ended. With an observer nothing is printed: it receives
// "Connected: <url>", then "DNS ready: <url>" or "DNS pending: <url>".
void waitForDNSAndNotify(const std::string& supportEmail, const std::string& publicURL,
                         int localPort, const std::string& protocol,
                         const StatusObserver& onStatus, const ReadinessOptions& options = {});

// Probes at once, then every probeInterval, until the URL answers (success) or `deadline`
// passes. The deadline is only looked at between probes.
base::Status waitForDNS(std::chrono::steady_clock::time_point deadline,
                        const std::string& publicURL, const std::string& protocol,
                        const ReadinessOptions& options = {});

// Turns the spinner until `ready` holds its value, then prints the final line.
void showCLIDNSReadySpinner(const std::string& publicURL, std::future<bool>& ready,
                            const ReadinessOptions& options = {});

}  // namespace quorvane::display
