/*
 * Keeps the service's tokens and device codes. A token is the HMAC of its kind and subject under
 * the server secret, so it can be issued again at any time. Only its SHA-256 digest is stored,
 * mapped to an e-mail address, and each newly added digest passes the whole map to the saver.
 * Pending device codes sit in a map with an expiry, and every code operation first drops expired
 * entries. A code is registered with an empty address, approved with one, then consumed by
 * pollCode, which erases it and issues the account token.
 */
#include "server/accounts.h"

#include <algorithm>
#include <utility>

#include "server/crypto.h"

namespace quorvane::server {
namespace {

using base::Error;

// Length is checked first; upper-case hex digits fail.
bool isLowerHex(std::string_view text, std::size_t size) {
  return text.size() == size && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

bool isDeviceCode(std::string_view code) { return isLowerHex(code, 32); }
bool isFingerprint(std::string_view text) { return isLowerHex(text, 64); }

// Rejects more than 254 characters, a missing '@', an '@' first or last, or a second '@': "a@b"
// passes; "@b", "a@" and "a@b@c" fail.
bool isValidEmail(std::string_view email) {
  std::size_t at = email.find('@');
  if (email.size() > 254 || at == 0 || at == std::string_view::npos || at + 1 == email.size() ||
      email.find('@', at + 1) != std::string_view::npos)
    return false;
  // "guest_" addresses belong to guest tokens; clients tell the two apart by that prefix.
  if (email.substr(0, 6) == "guest_") return false;
  // The unsigned cast keeps UTF-8 bytes (128 and up) allowed while space, control bytes and DEL
  // are refused.
  return std::none_of(email.begin(), email.end(), [](char c) {
    return static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '<' || c == '>' || c == '"';
  });
}

Accounts::Accounts(std::string secret, TokenDigests known,
                   const std::vector<std::string>& extraTokens,
                   std::chrono::milliseconds codeLifetime, Saver saver)
    : secret_(std::move(secret)),
      digests_(std::move(known)),
      codeLifetime_(codeLifetime),
      saver_(std::move(saver)) {
  // emplace never overwrites, so a digest already known keeps its address; these tokens are not
  // passed to the saver here.
  for (const std::string& token : extraTokens) digests_.emplace(sha256Hex(token), "operator");
}

std::optional<std::string> Accounts::emailFor(std::string_view token) const {
  // An empty token returns none before any hashing.
  if (token.empty()) return std::nullopt;
  auto it = digests_.find(sha256Hex(token));
  if (it == digests_.end()) return std::nullopt;
  return it->second;
}

IssuedToken Accounts::issue(std::string_view kind, std::string_view subject, std::string email) {
  // The newline separates kind from subject, so a guest and an account with the same subject get
  // different tokens.
  std::string token = "qv_" + hmacSha256Hex(secret_, std::string(kind) + "\n" + std::string(subject));
  // Issuing an existing token again leaves the map unchanged and skips the saver.
  auto [it, added] = digests_.emplace(sha256Hex(token), email);
  if (added && saver_) saver_(digests_);
  return {std::move(token), std::move(email)};
}

IssuedToken Accounts::issueGuest(std::string_view fingerprint) {
  // The address takes the first 12 fingerprint digits. isValidEmail refuses the "guest_" prefix,
  // so no account address can take this form.
  return issue("guest", fingerprint, "guest_" + std::string(fingerprint.substr(0, 12)) + "@local");
}

IssuedToken Accounts::issueAccount(std::string_view email) {
  return issue("account", email, std::string(email));
}

void Accounts::dropExpired(Clock::time_point now) {
  // A code counts as expired at its deadline itself.
  std::erase_if(codes_, [now](const auto& entry) { return entry.second.expires <= now; });
}

base::Status Accounts::registerCode(const std::string& code, Clock::time_point now) {
  if (!isDeviceCode(code)) return Error("device_code must be 32 lower-case hex digits");
  dropExpired(now);
  // Registering a live code again succeeds and keeps its first expiry.
  if (codes_.contains(code)) return {};
  // The limit is checked only after expired codes are dropped.
  if (codes_.size() >= kMaxPendingCodes) return Error("too many pending sign-ins, try again later");
  codes_.emplace(code, PendingCode{now + codeLifetime_, {}});
  return {};
}

base::Status Accounts::approveCode(const std::string& code, const std::string& email,
                                   Clock::time_point now) {
  dropExpired(now);
  auto it = codes_.find(code);
  if (it == codes_.end()) return Error("this sign-in link has expired; run the login again");
  // The code is checked before the address, so an expired code reports expiry whatever address is
  // given. Approving again replaces the address.
  if (!isValidEmail(email)) return Error("please enter a valid e-mail address");
  it->second.email = email;
  return {};
}

bool Accounts::codeValid(const std::string& code, Clock::time_point now) {
  dropExpired(now);
  return codes_.contains(code);
}

Accounts::Poll Accounts::pollCode(const std::string& code, Clock::time_point now) {
  dropExpired(now);
  auto it = codes_.find(code);
  if (it == codes_.end()) return {};
  if (it->second.email.empty()) return {PollState::Pending, {}};
  // The code is erased before the token is issued, so a second poll for it returns Gone.
  std::string email = std::move(it->second.email);
  codes_.erase(it);  // a code is exchanged once
  return {PollState::Ready, issueAccount(email)};
}

}  // namespace quorvane::server
