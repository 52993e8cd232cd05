#pragma once
// Browser sign-in with a device code.
#include <string>

#include "auth/token.h"
#include "base/error.h"

namespace quorvane::auth {

// On success the token is non-empty and has been stored with the e-mail address.
base::Result<TokenResult> StartWebLogin(const std::string& baseURL);

}  // namespace quorvane::auth
