/*
 * Checks that maskToken replaces the value of every api_token member with *** and leaves every
 * other byte of the body as it was.
 */
#include "auth/token_response.h"

#include <gtest/gtest.h>

namespace quorvane::auth {
namespace {

TEST(MaskToken, HidesEveryTokenValueButKeepsTheRest) {
  struct Case {
    const char* body;
    const char* want;
  };
  // The key matches without regard to case, and an escaped quote inside the value stays part of
  // the value. A value cut off before its closing quote is still masked. A bare number is masked
  // without quotes. An empty string and null are left as they are. Text with no complete member,
  // including a key with no value, comes back unchanged.
  const Case cases[] = {
      {R"({"api_token":"s3cret","email":"a@b"})", R"({"api_token":"***","email":"a@b"})"},
      {R"({ "API_Token" : "s\"3" , "x":1})", R"({ "API_Token" : "***" , "x":1})"},
      {R"({"api_token":"cut-off-sec)", R"({"api_token":"***)"},
      {R"({"api_token":12345})", R"({"api_token":***})"},
      {R"({"api_token":"","email":"a"})", R"({"api_token":"","email":"a"})"},
      {R"({"api_token":null})", R"({"api_token":null})"},
      {R"([{"api_token":"a"},{"api_token":"b"}])", R"([{"api_token":"***"},{"api_token":"***"}])"},
      {"not json at all", "not json at all"},
      {R"({"api_token":)", R"({"api_token":)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(maskToken(c.body), c.want);
  }
}

}  // namespace
}  // namespace quorvane::auth
