// The server's pure pieces: handshake lines, version order, request heads and forms.
#include <gtest/gtest.h>

#include "server/api.h"
#include "server/http_message.h"
#include "server/tunnels.h"

namespace quorvane::server {
namespace {

TEST(ParseHandshake, AcceptsTheClientLineAndRefusesEverythingElse) {
  // Fields must come in exactly this order, separated by single spaces, and ports are parsed as
  // integers.
  auto ok = parseHandshake("token=t subdomain=app-1a2b3c type=tcp local_port=3000 public_port=20001");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->token, "t");
  EXPECT_EQ(ok->subdomain, "app-1a2b3c");
  EXPECT_EQ(ok->type, "tcp");
  EXPECT_EQ(ok->localPort, 3000);
  EXPECT_EQ(ok->publicPort, 20001);
  // An empty token is sent as an empty field; it is refused later as unknown, not here.
  EXPECT_TRUE(parseHandshake("token= subdomain=a type=http local_port=1 public_port=0"));

  // Refused in order: empty input, missing fields, reordered fields, a non-numeric port, a port
  // above 65535, an extra field, and a doubled space.
  const char* bad[] = {
      "",
      "token=t",
      "subdomain=a token=t type=http local_port=1 public_port=0",
      "token=t subdomain=a type=http local_port=x public_port=0",
      "token=t subdomain=a type=http local_port=1 public_port=70000",
      "token=t subdomain=a type=http local_port=1 public_port=0 extra=1",
      "token=t  subdomain=a type=http local_port=1 public_port=0",
  };
  for (const char* line : bad) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(parseHandshake(line));
  }
}

TEST(CompareVersions, OrdersNumericallyAndTreatsGarbageAsOldest) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Parts compare as numbers, so 0.3.10 beats 0.3.9. A missing part counts as 0, the leading v is
  // optional and a dash suffix is ignored. Unparsable text such as dev or v1..2 ranks below any
  // real version.
  const Case cases[] = {{"v0.3.7", "v0.3.7", 0},  {"v0.3.10", "v0.3.9", 1}, {"v0.3", "v0.3.0", 0},
                        {"0.2.9", "v0.3.0", -1},  {"v1.0.0-rc1", "v1.0.0", 0},
                        {"dev", "v0.0.1", -1},    {"v1..2", "v0.1", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compareVersions(c.a, c.b), c.want);
  }
}

TEST(RequestHead, ParsesBoundedHeads) {
  std::string head = "GET /auth/link?device_code=ab HTTP/1.1\r\nHost: a.b:80\r\ncontent-length: 5\r\n\r\n";
  // The result is nested. The outer result fails when the head is too large, and the inner one is
  // empty until the blank line arrives. Otherwise it holds the offset just past the blank line,
  // here head.size(), leaving hello as body.
  auto end = findHeadEnd(head + "hello");
  ASSERT_TRUE(end && *end);
  EXPECT_EQ(**end, head.size());
  auto parsed = parseHead(head);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->path(), "/auth/link");
  EXPECT_EQ(parsed->query(), "device_code=ab");
  // Header lookup ignores case, and hostFirstLabel keeps only the text before the first dot, so
  // a.b:80 gives a.
  EXPECT_EQ(hostFirstLabel(*parsed->header("HOST")), "a");
  // The second argument is the largest body allowed: 5 fits within 10 but exceeds 4, which is
  // refused.
  EXPECT_EQ(*bodyLength(*parsed, 10), 5u);
  EXPECT_FALSE(bodyLength(*parsed, 4));

  EXPECT_FALSE(*findHeadEnd("GET / HTTP/1.1\r\n"));                   // incomplete
  EXPECT_FALSE(findHeadEnd(std::string(kMaxHeadBytes, 'x')));          // too large
  // Refused heads: a missing version, HTTP/2, a method with an invalid character, a header line
  // without a colon, and an empty header name.
  for (const char* bad : {"GET /\r\n\r\n", "GET / HTTP/2\r\n\r\n", "G(T / HTTP/1.1\r\n\r\n",
                          "GET / HTTP/1.1\r\nno colon\r\n\r\n", "GET / HTTP/1.1\r\n: v\r\n\r\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseHead(bad));
  }
}

TEST(Form, DecodesEscapesAndRefusesBrokenOnes) {
  // Percent escapes and + are decoded, the empty pair between && is skipped, and a key that is
  // absent yields an empty string.
  auto form = parseForm("email=a%40b.c&name=x+y&&empty=");
  ASSERT_TRUE(form);
  EXPECT_EQ(formValue(*form, "email"), "a@b.c");
  EXPECT_EQ(formValue(*form, "name"), "x y");
  EXPECT_EQ(formValue(*form, "missing"), "");
  // A truncated or non-hex escape fails the whole form.
  EXPECT_FALSE(parseForm("a=%4"));
  EXPECT_FALSE(parseForm("a=%zz"));
}

TEST(HtmlEscape, NeutralisesMarkup) {
  EXPECT_EQ(htmlEscape("<a href=\"x\">'&'</a>"),
            "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

}  // namespace
}  // namespace quorvane::server
