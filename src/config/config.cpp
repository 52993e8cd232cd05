#include "config/config.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/text.h"

namespace quorvane::config {

Config Load() {
  const char* raw = std::getenv("QUORVANE_ENV");
  std::string value = raw != nullptr ? raw : "";
  if (value.empty() || value == "production") return environments::Production;
  if (value == "development") return environments::Development;
  std::string line = base::logPrefix(std::chrono::system_clock::now()) + "unknown QUORVANE_ENV=" +
                     base::quote(value) + "  (valid values: development, production)\n";
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // Ends the process at once: no caller clean-up and no support line may follow.
  std::_Exit(1);
}

}  // namespace quorvane::config
