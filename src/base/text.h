#pragma once
// Text formatting shared by every module: quoting, durations, log prefixes.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::base {

// A double-quoted string: printable Unicode kept as is; quotes, backslashes, control characters,
// other non-printable characters and bytes that are not valid UTF-8 escaped.
std::string quote(std::string_view s);

// A back-quoted string when the text can stand between back quotes (valid UTF-8, no back quote,
// no control character but tab); otherwise the same as quote().
std::string backquote(std::string_view s);

// A duration as whole units with their letters: 0s, 1s, 32s, 1m30s, 1h0m0s, 1.5s, 250ms.
std::string formatDuration(std::chrono::nanoseconds d);

// The standard log prefix in local time: "2006/01/02 15:04:05 ".
std::string logPrefix(std::chrono::system_clock::time_point t);

// One UTF-8 sequence at the start of `s`: the code point and its length. An invalid or
// truncated sequence yields kInvalidRune and length 1.
inline constexpr char32_t kInvalidRune = 0xFFFD;
struct DecodedRune {
  char32_t rune;
  std::size_t size;
};
DecodedRune decodeRune(std::string_view s);

// Bytes as two lower-case hexadecimal digits each, high nibble first.
std::string lowerHex(const unsigned char* bytes, std::size_t n);

std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);

}  // namespace quorvane::base
