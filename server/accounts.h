#pragma once
// Who may use the service: tokens issued to guests (one per device fingerprint) and to
// accounts (one per e-mail address, through the device-code sign-in), plus tokens given on the
// command line. Tokens are derived from a server secret, so the same guest or account always
// gets the same token; only their SHA-256 digests are kept. Lives on the network thread.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvane::server {

struct IssuedToken {
  std::string token;
  std::string email;
};

// Token digest → e-mail address.
using TokenDigests = std::map<std::string, std::string>;

class Accounts {
 public:
  using Clock = std::chrono::steady_clock;
  // Called with every digest after a new token was issued, so the caller can persist them.
  using Saver = std::function<void(const TokenDigests&)>;

  Accounts(std::string secret, TokenDigests known, const std::vector<std::string>& extraTokens,
           std::chrono::milliseconds codeLifetime, Saver saver);

  // The e-mail address of a valid token; none for an unknown one.
  std::optional<std::string> emailFor(std::string_view token) const;

  IssuedToken issueGuest(std::string_view fingerprint);
  IssuedToken issueAccount(std::string_view email);

  // Device codes for the browser sign-in: registered by the client, approved on the sign-in
  // page with an e-mail address, then exchanged once for the account's token.
  base::Status registerCode(const std::string& code, Clock::time_point now);
  base::Status approveCode(const std::string& code, const std::string& email,
                           Clock::time_point now);
  enum class PollState { Pending, Gone, Ready };
  struct Poll {
    PollState state = PollState::Gone;
    IssuedToken issued;
  };
  Poll pollCode(const std::string& code, Clock::time_point now);
  // Whether the code is registered and not expired; does not consume it.
  bool codeValid(const std::string& code, Clock::time_point now);

  static constexpr std::size_t kMaxPendingCodes = 10'000;

 private:
  struct PendingCode {
    Clock::time_point expires;
    std::string email;  // empty until approved
  };
  IssuedToken issue(std::string_view kind, std::string_view subject, std::string email);
  void dropExpired(Clock::time_point now);

  std::string secret_;
  TokenDigests digests_;
  std::chrono::milliseconds codeLifetime_;
  Saver saver_;
  std::map<std::string, PendingCode> codes_;
};

bool isDeviceCode(std::string_view code);       // 32 lower-case hex digits
bool isFingerprint(std::string_view text);      // 64 lower-case hex digits
bool isValidEmail(std::string_view email);

}  // namespace quorvane::server
