#pragma once
// The environment profile: which instance of the service the client talks to, and the fixed
// values that go with it. Profiles are built once at start and read-only afterwards.
#include <chrono>
#include <cstdint>
#include <string>

namespace quorvane::config {

struct Config {
  std::string BaseURL;       // HTTPS origin, no trailing slash; request paths are appended
  std::string BaseDomain;    // public base domain of tunnel hosts
  std::string SupportEmail;  // shown when something fails
  std::chrono::nanoseconds CacheTTL{0};
  std::int64_t MaxCachedSessions = 0;
};

namespace environments {
extern const Config Base;
extern const Config Development;
extern const Config Production;
}  // namespace environments

// The profile QUORVANE_ENV selects (unset or empty: production). Any other value than
// "production" or "development" writes the fatal line to standard error and exits with status 1.
Config Load();

}  // namespace quorvane::config
