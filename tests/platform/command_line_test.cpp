/*
 * Checks that windowsCommandLine joins arguments into one Windows command line. Plain arguments
 * stay bare, and arguments that are empty or hold spaces or quotes are quoted.
 */
#include "platform/command_line.h"

#include <gtest/gtest.h>

namespace quorvane::platform {
namespace {

TEST(WindowsCommandLine, EachArgumentSurvivesSplitting) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"rundll32", "url.dll,FileProtocolHandler", "https://x/auth/link?device_code=ab12"},
       "rundll32 url.dll,FileProtocolHandler https://x/auth/link?device_code=ab12"},
      {{"reg", "query", R"(HKLM\SOFTWARE\Microsoft\Cryptography)"}, R"(reg query HKLM\SOFTWARE\Microsoft\Cryptography)"},
      {{"a b", ""}, R"("a b" "")"},
      {{R"(say "hi")"}, R"("say \"hi\"")"},
      {{R"(dir\ end\)"}, R"("dir\ end\\")"},
      {{R"(x\"y z)"}, R"("x\\\"y z")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(windowsCommandLine(c.args), c.want);
  }
}

}  // namespace
}  // namespace quorvane::platform
