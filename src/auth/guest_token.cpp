/*
 * Gets a guest API token. A non-empty stored token is returned at once; otherwise the device
 * fingerprint is posted to /auth/guest, and the token from the reply is saved before it is
 * returned.
 */
#include "auth/storage.h"
#include "auth/token.h"
#include "auth/token_response.h"
#include "base/json.h"
#include "net/http_client.h"

namespace quorvane::auth {

using base::Error;
using base::Result;

Result<TokenResult> EnsureToken(const std::string& baseURL) {
  return EnsureToken(baseURL, GuestTokenOptions{});
}

Result<TokenResult> EnsureToken(const std::string& baseURL, const GuestTokenOptions& options) {
  // Any trouble with the stored file only means there is no stored token.
  if (Result<ConfigData> stored = LoadConfig(); stored && !stored->Token.empty()) {
    return TokenResult{stored->Token, stored->Email};
  }
  Result<std::string> fingerprint = GetDeviceFingerprint(options.hardwareID);
  if (!fingerprint) return Error::wrap("failed to get device fingerprint", fingerprint.error());

  Result<net::HttpResponse> reply = net::postForm(baseURL + "/auth/guest", {{"fingerprint", *fingerprint}});
  if (!reply) return Error::wrap("failed to request guest token", reply.error());
  // Both 200 and 201 count as success; any other status fails, with the code in the message.
  if (reply->status != 200 && reply->status != 201) {
    return Error("guest auth failed with status " + std::to_string(reply->status));
  }

  Result<base::Json> doc = base::decodeFirstValue(reply->body);
  Result<TokenResponse> token = doc ? readTokenResponse(*doc) : Result<TokenResponse>(doc.error());
  if (!token) return Error::wrap("failed to decode guest response", token.error());

  // A token that cannot be saved fails the call even though the server issued it.
  if (base::Status saved = SaveConfig(token->APIToken, token->Email); !saved) {
    return Error::wrap("failed to save config", saved.error());
  }
  return TokenResult{token->APIToken, token->Email};
}

}  // namespace quorvane::auth
