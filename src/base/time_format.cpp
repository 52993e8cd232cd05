/*
 * Formats and parses RFC 3339 date-times. Formatting splits off whole seconds, renders them in the
 * local zone and takes the offset from tm_gmtoff. Parsing checks the fixed-position fields, then
 * reads the optional fraction and the zone, and converts the result with timegm minus the offset.
 */
#include "base/time_format.h"

#include <cstdio>
#include <ctime>

#include "base/text.h"

namespace quorvane::base {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// Digits at `text[pos..pos+n)` as a number, or -1 when any of them is not a digit.
int digitsAt(std::string_view text, std::size_t pos, std::size_t n) {
  // Reaching past the end counts as a non-digit, so short text yields -1 rather than an
  // out-of-range read.
  if (pos + n > text.size()) return -1;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

Error badTime(std::string_view text) {
  return Error("cannot parse " + quote(text) + " as an RFC 3339 time");
}

}  // namespace

std::string formatRFC3339Local(system_clock::time_point t) {
  auto secs = std::chrono::floor<seconds>(t);
  // Flooring instead of truncating keeps the fraction non-negative for times before 1970.
  auto frac = std::chrono::duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(frac));
    std::string f = digits;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  // The minutes are offset / 60 % 60: an offset of 19800 gives "+05:30".
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, offset / 3600, offset / 60 % 60);
  return out + buf;
}

Result<system_clock::time_point> parseRFC3339(std::string_view text) {
  // 2006-01-02T15:04:05
  int year = digitsAt(text, 0, 4), month = digitsAt(text, 5, 2), day = digitsAt(text, 8, 2);
  int hour = digitsAt(text, 11, 2), minute = digitsAt(text, 14, 2), second = digitsAt(text, 17, 2);
  // The range checks come first, so a text shorter than 19 characters fails on a -1 before any
  // separator index is read. Second 60 is accepted, and the day is checked only against 31.
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 60 || text[4] != '-' ||
      text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':') {
    return badTime(text);
  }
  std::size_t pos = 19;
  long long frac = 0;
  if (pos < text.size() && text[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    std::size_t n = pos - start;
    // More than nine fraction digits are rejected, not rounded.
    if (n == 0 || n > 9) return badTime(text);
    frac = digitsAt(text, start, n);
    // Scaled to nanoseconds: ".04" has n = 2, giving 4 × 10^7 = 40000000.
    for (std::size_t i = n; i < 9; ++i) frac *= 10;
  }
  long offset = 0;
  std::string_view zone = text.substr(pos);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh = digitsAt(zone, 1, 2), om = digitsAt(zone, 4, 2);
    if (oh < 0 || oh > 23 || om < 0 || om > 59) return badTime(text);
    offset = (oh * 3600L + om * 60L) * (zone[0] == '-' ? -1 : 1);
  } else {
    return badTime(text);
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC, and the offset is then subtracted: 09:05:03+01:00 becomes
  // 08:05:03 UTC.
  std::time_t utc = timegm(&tm) - offset;
  return system_clock::from_time_t(utc) +
         std::chrono::duration_cast<system_clock::duration>(nanoseconds(frac));
}

}  // namespace quorvane::base
