/*
 * Checks that formatRFC3339Local writes the local time, its fraction and its offset for several TZ
 * settings, that parseRFC3339 reads the text back to the same instant, and that malformed times
 * are rejected. ScopedTimeZone changes TZ around each case.
 */
#include "base/time_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace quorvane::base {
namespace {

using namespace std::chrono;

// Sets TZ for one test and restores it afterwards.
class ScopedTimeZone {
 public:
  // Remembers whether TZ was set at all, so the destructor can unset it rather than set it empty.
  // tzset makes the C library reread TZ.
  explicit ScopedTimeZone(const char* tz) {
    const char* old = std::getenv("TZ");
    if (old) old_ = old, hadOld_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (hadOld_) setenv("TZ", old_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool hadOld_ = false;
};

TEST(FormatRFC3339Local, LocalTimeFractionAndOffset) {
  // 2026-12-17T01:05:21Z
  const system_clock::time_point base = system_clock::from_time_t(1797469521);
  struct Case {
    const char* tz;
    nanoseconds frac;
    const char* want;
  };
  // The fraction drops trailing zeros (120 ms becomes .12) and is left out when zero. UTC is
  // written as Z and other zones as ±hh:mm. The POSIX TZ "XST-5:30" lies 5:30 east, so 01:05:21Z
  // shows as 06:35:21+05:30.
  const Case cases[] = {
      {"UTC0", 0ns, "2026-12-17T01:05:21Z"},
      {"UTC0", 120ms, "2026-12-17T01:05:21.12Z"},
      {"UTC0", 1ns, "2026-12-17T01:05:21.000000001Z"},
      {"UTC0", 999999999ns, "2026-12-17T01:05:21.999999999Z"},
      {"XST-5:30", 500ms, "2026-12-17T06:35:21.5+05:30"},
      {"EST5", 0ns, "2026-12-16T20:05:21-05:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ScopedTimeZone zone(c.tz);
    std::string text = formatRFC3339Local(base + c.frac);
    EXPECT_EQ(text, c.want);
    // Reading the text back must give the same instant, to the nanosecond.
    Result<system_clock::time_point> back = parseRFC3339(text);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, base + c.frac);
  }
}

TEST(ParseRFC3339, RejectsMalformedTimes) {
  // Rejected: a date alone, a time with no zone, a space for T, month 13, an empty fraction, ten
  // fraction digits, an offset without a colon, and trailing text.
  for (const char* bad : {"", "2026-12-17", "2026-12-17T01:05:21", "2026-12-17 01:05:21Z",
                          "2026-13-17T01:05:21Z", "2026-12-17T01:05:21.Z",
                          "2026-12-17T01:05:21.1234567890Z", "2026-12-17T01:05:21+0100",
                          "2026-12-17T01:05:21Zjunk"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseRFC3339(bad).ok());
  }
}

}  // namespace
}  // namespace quorvane::base
