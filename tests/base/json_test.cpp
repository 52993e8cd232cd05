/*
 * Checks that decoding reads only the first JSON value and that JsonObjectReader matches keys
 * without regard to case while enforcing member types.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace quorvane::base {
namespace {

struct Record {
  std::string addr;
  std::int64_t port = 0;
};

// Decodes the first value, then reads both members through one chained reader and returns the
// error from status() if any read failed.
Result<Record> read(std::string_view body) {
  auto doc = decodeFirstValue(body);
  if (!doc) return doc.error();
  Record r;
  Status st = JsonObjectReader(*doc).text("server_addr", r.addr).integer("public_port", r.port).status();
  if (!st) return st.error();
  return r;
}

TEST(JsonObjectReader, MatchesKeysWithoutCaseAndChecksTypes) {
  // Extra members and the text after the first value are ignored.
  auto r = read(R"({"SERVER_ADDR":"h:1","Public_Port":443,"extra":[1]} trailing)");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->addr, "h:1");
  EXPECT_EQ(r->port, 443);

  // An exact key wins over a case-folded match, even when the folded match comes first in the
  // text.
  auto exactFirst = read(R"({"Server_Addr":"folded","server_addr":"exact"})");
  ASSERT_TRUE(exactFirst.ok());
  EXPECT_EQ(exactFirst->addr, "exact");

  // A null member leaves the field at its default.
  auto nulls = read(R"({"server_addr":null})");
  ASSERT_TRUE(nulls.ok());
  EXPECT_EQ(nulls->addr, "");

  // Empty or blank input, non-JSON input, a string or a fraction given for an integer, a number
  // given for text, and a top-level array or string are all rejected.
  for (std::string_view bad : {"", "   ", "<html>", R"({"public_port":"443"})",
                               R"({"public_port":1.5})", R"({"server_addr":1})", "[1]", "\"x\""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read(bad).ok());
  }
}

// The parse error must not quote the input, so a token inside a broken body never reaches the
// message.
TEST(DecodeFirstValue, ErrorDoesNotQuoteTheInput) {
  auto bad = decodeFirstValue(R"({"api_token":"secret-value)");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().find("secret"), std::string::npos) << bad.error().text();
  EXPECT_EQ(bad.error().text().rfind("invalid JSON: parse error", 0), 0u) << bad.error().text();
}

// Whitespace around the value is allowed, but any other trailing text, including a second value,
// is rejected.
TEST(DecodeWhole, RejectsTrailingText) {
  EXPECT_TRUE(decodeWhole(" {\"a\":1}\n").ok());
  EXPECT_FALSE(decodeWhole("{\"a\":1} x").ok());
  EXPECT_FALSE(decodeWhole("{} {}").ok());
}

}  // namespace
}  // namespace quorvane::base
