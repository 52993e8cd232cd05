#pragma once
// The token for expose commands when --token is not given: the stored one, else a guest token.
// Main task only; blocks on the guest request, which has no time limit of its own.
#include <string>

#include "auth/fingerprint.h"
#include "base/error.h"
#include "platform/platform.h"

namespace quorvane::auth {

struct TokenResult {
  std::string token;
  std::string email;
};

struct GuestTokenOptions {
  // Where the machine identifier comes from; tests put in their own.
  HardwareIDSource hardwareID = platform::hardwareID;
};

// `baseURL` is the profile's BaseURL. A stored non-empty token is returned without any request;
// otherwise a guest token is requested for the device fingerprint, stored and returned.
base::Result<TokenResult> EnsureToken(const std::string& baseURL);
base::Result<TokenResult> EnsureToken(const std::string& baseURL, const GuestTokenOptions& options);

}  // namespace quorvane::auth
