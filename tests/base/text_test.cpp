/*
 * Checks how quote and backquote escape text, how durations are written with unit letters, and the
 * local date-time prefix for log lines.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <ctime>

namespace quorvane::base {
namespace {

using namespace std::chrono_literals;

TEST(Quote, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"production", "\"production\""},
      {" production", "\" production\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string_view("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"\xff" "a\xc3", "\"\\xffa\\xc3\""},
      {"h\xc3\xa9llo \xe2\x86\x92 \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xe2\x86\x92 \xf0\x9f\x98\x80\""},
      {"\xc2\xa0\xe2\x80\xa8\xef\xbb\xbf", "\"\\u00a0\\u2028\\ufeff\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // an encoded surrogate is not valid UTF-8
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

// Backquotes are used unless the text holds a backquote, a newline or an invalid byte, in which
// case quote is used; a tab stays inside backquotes.
TEST(Backquote, FallsBackToQuotingWhenNeeded) {
  EXPECT_EQ(backquote("nope"), "`nope`");
  EXPECT_EQ(backquote("two words\there"), "`two words\there`");
  EXPECT_EQ(backquote("a`b"), "\"a`b\"");
  EXPECT_EQ(backquote("line\n"), "\"line\\n\"");
  EXPECT_EQ(backquote("\xff"), "\"\\xff\"");
}

TEST(FormatDuration, WholeUnitsWithLetters) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string_view want;
  };
  // Hours and minutes always show the smaller units, even when they are zero (1h0m0s). Below one
  // second the largest fitting unit is used with a trimmed fraction, for example 1500 µs becomes
  // 1.5ms. The microsecond sign is the UTF-8 µ. A negative duration keeps its sign.
  const Case cases[] = {
      {0s, "0s"},           {1s, "1s"},         {32s, "32s"},      {90s, "1m30s"},
      {1h, "1h0m0s"},       {1500ms, "1.5s"},   {250ms, "250ms"},  {1500us, "1.5ms"},
      {2us, "2\xc2\xb5s"},  {7ns, "7ns"},       {-5s, "-5s"},      {8h, "8h0m0s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatDuration(c.in), c.want);
  }
}

// mktime reads tm as local time, with tm_isdst = -1 letting it choose daylight time, so the prefix
// must show the same wall clock. The extra 999 ms is cut off, not rounded up.
TEST(LogPrefix, LocalDateAndTime) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900, tm.tm_mon = 0, tm.tm_mday = 2, tm.tm_hour = 3, tm.tm_min = 4,
  tm.tm_sec = 5, tm.tm_isdst = -1;
  auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm)) + 999ms;
  EXPECT_EQ(logPrefix(t), "2026/01/02 03:04:05 ");
}

}  // namespace
}  // namespace quorvane::base
