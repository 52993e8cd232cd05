// Tokens and the device-code sign-in, driven with an explicit clock.
#include <gtest/gtest.h>

#include "server/accounts.h"
#include "server/crypto.h"

namespace quorvane::server {
namespace {

using namespace std::chrono_literals;
using Clock = Accounts::Clock;

// A 32-character device code, which registerCode accepts where the 3-character ABC is refused.
const std::string kCode(32, 'a');

TEST(Accounts, TokensAreStableKnownAndOnlyTheirDigestsAreSaved) {
  TokenDigests saved;
  // The callback receives the whole digest map when it changes, so the test can inspect what would
  // be persisted. cli-token is known from the start, and 1min is the device-code lifetime used
  // below.
  Accounts accounts("secret", {}, {"cli-token"}, 1min, [&](const TokenDigests& d) { saved = d; });
  IssuedToken guest = accounts.issueGuest(std::string(64, 'f'));
  EXPECT_EQ(guest.email.rfind("guest_", 0), 0u);
  // The same fingerprint yields the same token, and a different fingerprint yields a different
  // one.
  EXPECT_EQ(accounts.issueGuest(std::string(64, 'f')).token, guest.token);
  EXPECT_NE(accounts.issueGuest(std::string(64, 'e')).token, guest.token);
  EXPECT_EQ(accounts.emailFor(guest.token), guest.email);
  EXPECT_TRUE(accounts.emailFor("cli-token"));
  EXPECT_FALSE(accounts.emailFor("other"));
  EXPECT_FALSE(accounts.emailFor(""));
  EXPECT_TRUE(saved.contains(sha256Hex(guest.token)));
  // The saved map is keyed by sha256 digests, and no key equals the raw token.
  for (const auto& [digest, email] : saved) EXPECT_NE(digest, guest.token);

  // A restart with the saved digests still knows the token.
  Accounts restarted("secret", saved, {}, 1min, nullptr);
  EXPECT_EQ(restarted.emailFor(guest.token), guest.email);
}

TEST(Accounts, DeviceCodeIsPendingThenExchangedOnceThenGone) {
  Accounts accounts("secret", {}, {}, 1min, nullptr);
  const Clock::time_point t0 = Clock::now();
  EXPECT_FALSE(accounts.registerCode("ABC", t0));
  ASSERT_TRUE(accounts.registerCode(kCode, t0));
  EXPECT_EQ(accounts.pollCode(kCode, t0).state, Accounts::PollState::Pending);
  // Approval needs something shaped like an address and refuses addresses with the guest_ prefix.
  EXPECT_FALSE(accounts.approveCode(kCode, "not-an-address", t0));
  EXPECT_FALSE(accounts.approveCode(kCode, "guest_x@y.z", t0));
  ASSERT_TRUE(accounts.approveCode(kCode, "me@example.com", t0));
  Accounts::Poll ready = accounts.pollCode(kCode, t0);
  ASSERT_EQ(ready.state, Accounts::PollState::Ready);
  EXPECT_EQ(ready.issued.email, "me@example.com");
  EXPECT_EQ(accounts.emailFor(ready.issued.token), "me@example.com");
  // Once a Ready poll has handed out the token, the code is removed and any later poll sees Gone.
  EXPECT_EQ(accounts.pollCode(kCode, t0).state, Accounts::PollState::Gone);
  // The same address signs in to the same account.
  ASSERT_TRUE(accounts.registerCode(kCode, t0));
  ASSERT_TRUE(accounts.approveCode(kCode, "me@example.com", t0));
  EXPECT_EQ(accounts.pollCode(kCode, t0).issued.token, ready.issued.token);
}

TEST(Accounts, DeviceCodeExpires) {
  Accounts accounts("secret", {}, {}, 1min, nullptr);
  const Clock::time_point t0 = Clock::now();
  ASSERT_TRUE(accounts.registerCode(kCode, t0));
  // 61 seconds is past the 1min lifetime given at construction, so approval fails and the code
  // reads as Gone.
  EXPECT_FALSE(accounts.approveCode(kCode, "me@example.com", t0 + 61s));
  EXPECT_EQ(accounts.pollCode(kCode, t0 + 61s).state, Accounts::PollState::Gone);
}

}  // namespace
}  // namespace quorvane::server
