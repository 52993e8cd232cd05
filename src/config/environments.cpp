#include <string_view>

#include "build_settings.h"
#include "config/config.h"

namespace quorvane::config::environments {
namespace {

// Request paths are appended to BaseURL as they stand, so a build with a path or a trailing
// slash in an API URL would send every request to the wrong place.
constexpr bool isHttpsOrigin(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return false;
  std::string_view host = url.substr(kScheme.size());
  return !host.empty() && host.find_first_of("/?# ") == std::string_view::npos;
}
static_assert(isHttpsOrigin(build::kProductionApiUrl),
              "QUORVANE_PRODUCTION_API_URL must be an https:// origin without a path");
static_assert(isHttpsOrigin(build::kDevelopmentApiUrl),
              "QUORVANE_DEVELOPMENT_API_URL must be an https:// origin without a path");

Config withBaseURL(const char* url) {
  Config c = Base;
  c.BaseURL = url;
  return c;
}

}  // namespace

const Config Base{"", build::kBaseDomain, build::kSupportEmail, std::chrono::hours(8), 100};
const Config Development = withBaseURL(build::kDevelopmentApiUrl);
const Config Production = withBaseURL(build::kProductionApiUrl);

}  // namespace quorvane::config::environments
