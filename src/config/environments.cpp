#include "build_settings.h"
#include "config/config.h"

namespace quorvane::config::environments {
namespace {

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
