/*
 * Text helpers shared across modules. quote and backquote walk the string one UTF-8 sequence at a
 * time through decodeRune, and backquote falls back to quote for the whole string. formatDuration
 * writes its characters last-first into a buffer and reverses it once at the end. The remaining
 * helpers convert bytes and ASCII case, and format the local-time log prefix.
 */
#include "base/text.h"

#include <cstdio>
#include <ctime>

namespace quorvane::base {
namespace {

// Code points that are not letters, marks, numbers, punctuation or symbols: separators other
// than the ASCII blank, format and private-use characters, surrogates and non-characters.
bool isPrintableRune(char32_t r) {
  // In ASCII, only 0x20 through 0x7E are printable.
  if (r < 0x80) return r >= 0x20 && r != 0x7F;
  struct Range {
    char32_t lo, hi;
  };
  // A code point inside any of these ranges is not printable; everything else up to 0x10FFFF is.
  static constexpr Range kHidden[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
      {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},
      {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x1D173, 0x1D17A}, {0xE0000, 0xE007F},
      {0xF0000, 0x10FFFF},
  };
  for (const Range& range : kHidden) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  return r <= 0x10FFFF;
}

void appendHex(std::string& out, const char* prefix, unsigned value, int digits) {
  char buf[16];
  // The value is zero-padded to `digits` hex digits: prefix "\\x", 7 and 2 give "\x07". The buffer
  // holds the longest result, "\U" plus eight digits.
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, value);
  out += buf;
}

// Takes the lowest `precision` digits off v, drops the trailing zeros among them, and adds the
// point only if a digit was written. For 1500000000 with precision 9, eight zeros are skipped,
// then "5" and "." are written, and v becomes 1.
void appendFraction(std::string& reversed, std::uint64_t& v, int precision) {
  bool print = false;
  for (int i = 0; i < precision; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) reversed += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) reversed += '.';
}

void appendInt(std::string& reversed, std::uint64_t v) {
  // do-while, so a zero still writes "0".
  do {
    reversed += static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
}

}  // namespace

DecodedRune decodeRune(std::string_view s) {
  if (s.empty()) return {kInvalidRune, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t size;
  char32_t r;
  char32_t min;
  // Lead bytes C0, C1 and F5 to FF are rejected outright, since they could only start overlong or
  // out-of-range sequences.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kInvalidRune, 1};
  }
  // A truncated sequence reports length 1, so the caller moves on by one byte and decodes the next
  // byte on its own.
  if (s.size() < size) return {kInvalidRune, 1};
  for (std::size_t i = 1; i < size; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kInvalidRune, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // The minimum check rejects overlong forms, for example E0 80 80 for U+0000; surrogate code
  // points are rejected as well.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kInvalidRune, 1};
  return {r, size};
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    auto [r, size] = decodeRune(s);
    std::string_view raw = s.substr(0, size);
    s.remove_prefix(size);
    // A real U+FFFD decodes with size 3 and is printed as is; only a bad byte, which has size 1,
    // becomes \x followed by its value.
    if (r == kInvalidRune && size == 1) {
      appendHex(out, "\\x", static_cast<unsigned char>(raw[0]), 2);
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (isPrintableRune(r)) {
      out += raw;
    } else if (r < 0x80) {
      appendHex(out, "\\x", r, 2);
    } else if (r < 0x10000) {
      appendHex(out, "\\u", r, 4);
    } else {
      appendHex(out, "\\U", r, 8);
    }
  }
  out += '"';
  return out;
}

std::string backquote(std::string_view s) {
  for (std::string_view rest = s; !rest.empty();) {
    auto [r, size] = decodeRune(rest);
    rest.remove_prefix(size);
    bool control = r < 0x20 && r != '\t';
    // DEL and U+FEFF also force quoting. The check scans the whole string first, so one bad
    // character quotes all of it.
    if ((r == kInvalidRune && size == 1) || r == '`' || control || r == 0x7F || r == 0xFEFF) {
      return quote(s);
    }
  }
  return "`" + std::string(s) + "`";
}

std::string formatDuration(std::chrono::nanoseconds d) {
  std::int64_t count = d.count();
  bool negative = count < 0;
  // Negating in unsigned arithmetic gives the right magnitude even for INT64_MIN.
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  if (u == 0) return "0s";
  std::string reversed;  // built from the last character backwards
  // Below a second, the unit is chosen by size and the digits below that unit become the fraction.
  // 250000000 with precision 6 gives no fraction and 250, so "250ms"; 1500 gives "1.5µs".
  if (u < 1'000'000'000) {
    reversed += 's';
    int precision;
    if (u < 1'000) {
      precision = 0, reversed += 'n';
    } else if (u < 1'000'000) {
      // The two bytes of µ are pushed in reverse order so that the final reversal puts them back
      // in order.
      precision = 3, reversed += "\xB5\xC2";  // "µ", reversed byte order
    } else {
      precision = 6, reversed += 'm';
    }
    appendFraction(reversed, u, precision);
    appendInt(reversed, u);
  } else {
    // From one second up, seconds keep up to nine fraction digits, then minutes and hours follow;
    // hours are not split further. 90s gives "1m30s", and 3600s gives "1h0m0s".
    reversed += 's';
    appendFraction(reversed, u, 9);
    appendInt(reversed, u % 60);
    u /= 60;
    if (u > 0) {
      reversed += 'm';
      appendInt(reversed, u % 60);
      u /= 60;
      if (u > 0) {
        reversed += 'h';
        appendInt(reversed, u);
      }
    }
  }
  if (negative) reversed += '-';
  return std::string(reversed.rbegin(), reversed.rend());
}

std::string logPrefix(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  // localtime_r is the POSIX thread-safe form; the format ends with a blank so callers append the
  // message directly.
  localtime_r(&secs, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

std::string lowerHex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

// Only ASCII letters change, so UTF-8 multi-byte sequences pass through untouched.
std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace quorvane::base
