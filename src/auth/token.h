#pragma once
// The token for expose commands when --token is not given: the stored one, else a guest token.
#include <string>

#include "base/error.h"

namespace quorvane::auth {

struct TokenResult {
  std::string token;
  std::string email;
};

// `baseURL` is the profile's BaseURL.
base::Result<TokenResult> EnsureToken(const std::string& baseURL);

}  // namespace quorvane::auth
