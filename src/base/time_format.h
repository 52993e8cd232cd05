#pragma once
// RFC 3339 date-times as stored in the program's own files: local time with its UTC offset.
#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::base {

// "2026-12-17T09:05:03.04+01:00": local time, a fraction of up to nine digits with trailing
// zeros dropped (left out with its point when zero), the offset as ±hh:mm or "Z" when zero.
std::string formatRFC3339Local(std::chrono::system_clock::time_point t);

// Reads any RFC 3339 date-time with an optional fraction of up to nine digits and an offset
// ("Z", "z" or ±hh:mm).
Result<std::chrono::system_clock::time_point> parseRFC3339(std::string_view text);

}  // namespace quorvane::base
