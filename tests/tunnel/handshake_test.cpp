/*
 * Tests the handshake helpers. buildHandshake turns a token and an assignment into one
 * newline-terminated key=value line, plus a log form without the token. interpretReply turns the
 * server's trimmed reply into either a fatal refusal or the public URL to show. Values that could
 * split or corrupt the line are refused with a fatal error whose text leaves the token out.
 */
#include "tunnel/handshake.h"

#include <gtest/gtest.h>

namespace quorvane::tunnel {
namespace {

// Fixes the public port and URL so that only the subdomain varies between cases; the URL is also
// the fallback interpretReply returns when the reply is empty.
AssignResponse assigned(const std::string& subdomain) {
  AssignResponse a;
  a.Subdomain = subdomain;
  a.PublicPort = 8443;
  a.PublicURL = "https://assigned.example.net";
  return a;
}

TEST(Handshake, BuildsOneLineAndItsLogForm) {
  // A non-ASCII letter in the token is accepted as it is; only the spaces, controls and separators
  // of the next test are refused.
  base::Result<Handshake> h = buildHandshake("tok-é1", assigned("app-x"), "tcp", 3333);
  ASSERT_TRUE(h.ok()) << h.error().text();
  EXPECT_EQ(h->line, "token=tok-é1 subdomain=app-x type=tcp local_port=3333 public_port=8443\n");
  EXPECT_EQ(h->forLog, "subdomain=app-x type=tcp local_port=3333 public_port=8443");
}

TEST(Handshake, RefusesValuesThatWouldBreakTheLine) {
  struct Case {
    std::string token;
    std::string subdomain;
  };
  // Each case puts one bad character in either the token or the subdomain: an ASCII space,
  // newline, DEL, no-break space, carriage return, line separator, or an embedded NUL. The NUL
  // case is built with an explicit length so the string is not cut at it.
  const Case cases[] = {
      {"secret part", "app"}, {"secret\npart", "app"}, {"secret\x7f", "app"},
      {"secret\u00a0x", "app"}, {"tok", "app x"},     {"tok", "app\r"},
      {"tok", "app\u2028"},     {"tok", std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token + "|" + c.subdomain);
    base::Result<Handshake> h = buildHandshake(c.token, assigned(c.subdomain), "http", 80);
    ASSERT_FALSE(h.ok());
    EXPECT_TRUE(isFatal(h.error()));
    EXPECT_EQ(h.error().text().find("secret"), std::string::npos);  // the token is never shown
  }
}

TEST(Handshake, ReplyDecidesRefusalOrPublicURL) {
  struct Case {
    std::string reply;
    bool refused;
    std::string want;  // the refusal's message, or the public URL
  };
  // Only a reply starting with lowercase "error:" and a blank is stripped to its message. "error:"
  // with no blank still counts as a refusal but keeps the whole text, uppercase "ERROR:" is not a
  // refusal, and a reply that is empty after trimming falls back to the assigned URL.
  const Case cases[] = {
      {"error: name taken\n", true, "name taken"},
      {"  error: bad token \r\n", true, "bad token"},
      {"error:no blank", true, "error:no blank"},
      {"error:", true, "error:"},
      {"ERROR: shouting", false, "ERROR: shouting"},
      {" https://reply.example.net \r\n", false, "https://reply.example.net"},
      {"\u00a0\u3000https://wide.example.net\u2029", false, "https://wide.example.net"},
      {" \t\r\n", false, "https://assigned.example.net"},
      {"", false, "https://assigned.example.net"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // The caller trims the reply before interpretReply, so the table exercises both functions; the
    // wide-space case shows trimSpace also strips Unicode spaces and separators.
    base::Result<std::string> got = interpretReply(trimSpace(c.reply), "https://assigned.example.net");
    if (c.refused) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(isFatal(got.error()));
      EXPECT_EQ(got.error().text(), c.want);
    } else {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace quorvane::tunnel
