#pragma once
// The HTTPS API: maps one request to one response. No I/O here; the HTTPS front end reads
// requests and writes what this returns. Lives on the network thread.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "server/accounts.h"
#include "server/http_message.h"
#include "server/options.h"
#include "server/tunnels.h"

namespace quorvane::server {

inline constexpr std::size_t kMaxApiBodyBytes = 64 * 1024;

using LogLine = std::function<void(std::string_view line)>;

class Api {
 public:
  Api(Accounts& accounts, Tunnels& tunnels, const ServerOptions& options, LogLine log);

  Response handle(const RequestHead& head, std::string_view body,
                  Accounts::Clock::time_point now);

 private:
  Response assign(const Form& form);
  Response guest(const Form& form);
  Response deviceCode(const Form& form, Accounts::Clock::time_point now);
  Response deviceToken(const Form& form, Accounts::Clock::time_point now);
  Response linkPage(const RequestHead& head, Accounts::Clock::time_point now);
  Response approve(const Form& form, Accounts::Clock::time_point now);
  Response clientLog(std::string_view body);
  Response dashboard(const RequestHead& head, const Form& form);

  Accounts& accounts_;
  Tunnels& tunnels_;
  const ServerOptions& options_;
  LogLine log_;
};

// -1, 0 or 1 as `a` is older than, equal to or newer than `b` ("v1.2.3"; a missing part is 0).
// Text that is not a version counts as older than any version.
int compareVersions(std::string_view a, std::string_view b);

}  // namespace quorvane::server
