#pragma once
// Browser sign-in with a device code. Main task only; blocks for the whole flow (by default up to
// 120 pauses of 5 s plus the requests, which have no time limit of their own).
#include <chrono>
#include <functional>
#include <iostream>
#include <string>

#include "auth/token.h"
#include "base/error.h"
#include "platform/platform.h"

namespace quorvane::auth {

struct WebLoginOptions {
  std::chrono::milliseconds pollPause{5000};  // before every poll, the first one included
  int maxPolls = 120;
  // Hands the sign-in page to a browser; must neither wait nor fail the sign-in.
  std::function<void(const std::string& url)> openBrowser = platform::openBrowser;
  std::ostream* out = &std::cout;
};

// On success the token is non-empty and, as far as the file system allows, stored with the
// e-mail address. Progress lines go to standard output.
base::Result<TokenResult> StartWebLogin(const std::string& baseURL);
base::Result<TokenResult> StartWebLogin(const std::string& baseURL, const WebLoginOptions& options);

}  // namespace quorvane::auth
