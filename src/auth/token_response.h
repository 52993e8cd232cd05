#pragma once
// The service's reply that carries a token (guest token and sign-in poll), and keeping that
// token out of error texts.
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace quorvane::auth {

struct TokenResponse {
  std::string APIToken;
  std::string Email;
};

// Members matched without case, others ignored, missing ones left empty.
base::Result<TokenResponse> readTokenResponse(const base::Json& doc);

// `body` with every non-empty value of an api_token member replaced by "***", also in text that is
// not valid JSON (a cut-off reply), so a failure can show what came back without the secret.
std::string maskToken(std::string_view body);

}  // namespace quorvane::auth
