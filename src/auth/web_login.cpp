/*
 * Signs the user in through the browser with a device code. A random code is registered with the
 * service, the user is sent to a link carrying it, and the same one-field form is then posted to
 * the token endpoint until the service answers with a token, reports the code expired, or the poll
 * limit runs out. A successful reply goes through acceptToken, which decodes it, rejects a missing
 * token, stores it and returns it. Every failure text that shows the reply masks the token first.
 */
#include <thread>

#include "auth/fingerprint.h"
#include "auth/login.h"
#include "auth/storage.h"
#include "auth/token_response.h"
#include "base/json.h"
#include "net/http_client.h"

namespace quorvane::auth {
namespace {

using base::Error;
using base::Result;

// A reply holding a token is small; more than this is not one.
constexpr std::size_t kMaxPollReplyBytes = 4096;

// Only 200 and 201 count; any other status, including other 2xx codes, is not a success.
bool isSuccess(long status) { return status == 200 || status == 201; }

Result<TokenResult> acceptToken(const std::string& body) {
  // The body is echoed in the failure texts so the user sees what came back, minus the secret.
  Result<base::Json> doc = base::decodeWhole(body);
  // A body that is not one JSON value and a body whose members have the wrong type both end up
  // here as one error, so the single check below reports either.
  Result<TokenResponse> token = doc ? readTokenResponse(*doc) : Result<TokenResponse>(doc.error());
  if (!token) {
    return Error::withCause("failed to decode token response: " + token.error().text() + " (body: " +
                                maskToken(body) + ")",
                            token.error());
  }
  // A reply that decodes but has no api_token, or a null or empty one, fails here instead of
  // returning an empty token.
  if (token->APIToken.empty()) {
    return Error("token response missing api_token (body: " + maskToken(body) + ")");
  }
  // The token is good even when it cannot be kept; the next expose command then falls back.
  (void)SaveConfig(token->APIToken, token->Email);
  return TokenResult{token->APIToken, token->Email};
}

// Flushed so the link is on screen before the first poll pause blocks the task.
void printWaiting(std::ostream& out, const std::string& link) {
  out << "🌐  Browser opened. Complete sign-in or registration on the site.\n"
      << "   If browser didn't open, use this link:\n"
      << "   " << link << "\n\n"
      << "⏳  Waiting for authorization...\n"
      << std::flush;
}

}  // namespace

Result<TokenResult> StartWebLogin(const std::string& baseURL) {
  return StartWebLogin(baseURL, WebLoginOptions{});
}

// options.out is dereferenced without a check, so it has to point to a stream; what openBrowser
// returns is not looked at, so a browser that fails to open only leaves the printed link.
Result<TokenResult> StartWebLogin(const std::string& baseURL, const WebLoginOptions& options) {
  Result<std::string> deviceCode = generateRandomID();
  if (!deviceCode) return deviceCode.error();
  // The same form, holding only the device code, goes to both endpoints; the code is what ties the
  // polls to this registration.
  const net::FormFields form{{"device_code", *deviceCode}};

  // A failed registration returns before any browser is opened or anything is printed.
  Result<net::HttpResponse> registered = net::postForm(baseURL + "/auth/device_code", form);
  if (!registered) return Error::wrap("failed to register device code", registered.error());
  if (!isSuccess(registered->status)) {
    return Error("failed to register device code, status " + std::to_string(registered->status));
  }

  std::string link = baseURL + "/auth/link?device_code=" + *deviceCode;
  options.openBrowser(link);
  std::ostream& out = *options.out;
  printWaiting(out, link);

  const std::string tokenURL = baseURL + "/auth/device_token";
  // The pause comes before each request. With maxPolls 3 and a pause of 2s, the last request
  // starts about 6s after the link plus earlier request time; maxPolls of zero or less makes no
  // request and returns the time-out error at once.
  for (int poll = 0; poll < options.maxPolls; ++poll) {
    std::this_thread::sleep_for(options.pollPause);
    Result<net::HttpResponse> reply =
        net::postForm(tokenURL, form, net::HttpOptions{.maxBodyBytes = kMaxPollReplyBytes});
    // A transport error does not end the sign-in; it is printed and still uses up one of the
    // polls.
    if (!reply) {
      out << "DEBUG: poll error: " << reply.error().text() << "\n" << std::flush;
      continue;
    }
    out << "DEBUG: poll status=" << reply->status << "\n" << std::flush;
    // A success status ends the loop even when the body is unusable: acceptToken's error is
    // returned and no further poll is made.
    if (isSuccess(reply->status)) return acceptToken(reply->body);
    // 410 is the only status that stops polling early; any other non-success status just leads to
    // the next poll.
    if (reply->status == 410) return Error("code expired. try again: quorvane login");
  }
  return Error("timed out. try again: quorvane login");
}

}  // namespace quorvane::auth
