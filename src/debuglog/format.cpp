/*
 * Renders one debug event in two forms: a coloured console text and a compact JSON body for the
 * mirror. consoleText combines a level colour, a local clock time cut to milliseconds, the
 * upper-cased level, the message and one line per metadata entry rendered by valueText. mirrorBody
 * builds a JSON object from the same inputs plus the token, and returns nothing when a number
 * cannot be written as JSON.
 */
#include "debuglog/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "base/json.h"
#include "base/text.h"

namespace quorvane::debuglog {
namespace {

std::string_view colourOf(const std::string& level) {
  if (level == "debug") return "\033[36m";
  if (level == "info") return "\033[32m";
  if (level == "warn") return "\033[33m";
  if (level == "error") return "\033[31m";
  // Unknown levels get no colour, but the console line still ends with the reset code.
  return "";
}

// "15:04:05.000" in local time; the fraction is cut, never rounded up into the next second.
std::string clockText(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto secs = floor<seconds>(now);
  // Both values are floored, so millis stays in 0..999; 09:05:03.9996 shows as ".999".
  auto millis = duration_cast<milliseconds>(floor<milliseconds>(now) - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm local{};
  // localtime_r is the POSIX reentrant form, which matters because events can be logged from
  // several threads.
  localtime_r(&t, &local);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(millis));
  return buf;
}

// Shortest round-trip digits, in exponent form only for very small or very large magnitudes.
std::string numberText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The scientific form only supplies the decimal exponent; it is returned as it stands only
  // outside the range -4 to 20.
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, sci.ptr - buf);
  std::string_view exponentText = text.substr(text.find('e') + 1);
  if (exponentText.starts_with('+')) exponentText.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);
  // For example, 1e21 gives "1e+21" and 0.00001 gives "1e-05", while 0.0001 (exponent -4) and 1.5
  // take the fixed path as "0.0001" and "1.5".
  if (exponent < -4 || exponent >= 21) return std::string(text);
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr - buf);
}

}  // namespace

std::string valueText(const Value& value) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(double d) const { return numberText(d); }
  };
  return std::visit(Visitor{}, value);
}

std::string consoleText(const std::string& level, const std::string& message,
                        const Metadata& metadata, std::chrono::system_clock::time_point now) {
  std::string out(colourOf(level));
  out += '[';
  out += clockText(now);
  out += "] ";
  out += base::toUpper(level);
  out += ' ';
  out += message;
  // The reset comes right after the message, so the metadata lines are never coloured.
  out += "\033[0m\n";
  // Metadata is a std::map, so the lines appear in key order.
  for (const auto& [key, value] : metadata) {
    out += "  ";
    out += key;
    out += " = ";
    out += valueText(value);
    out += '\n';
  }
  return out;
}

std::optional<std::string> mirrorBody(const std::string& level, const std::string& message,
                                      const Metadata& metadata, const std::string& token) {
  base::Json body = base::Json::object();
  body["token"] = token;
  body["level"] = level;
  body["message"] = message;
  if (!metadata.empty()) {
    base::Json fields = base::Json::object();
    for (const auto& [key, value] : metadata) {
      // A single non-finite number drops the whole body, and the event is then not mirrored at
      // all.
      if (const double* d = std::get_if<double>(&value); d != nullptr && !std::isfinite(*d)) {
        return std::nullopt;
      }
      // Each alternative is assigned directly, so integers, booleans and texts keep their own JSON
      // types.
      std::visit([&fields, &key](const auto& v) { fields[key] = v; }, value);
    }
    body["metadata"] = std::move(fields);
  }
  // Invalid UTF-8 in a text becomes U+FFFD rather than losing the whole event.
  return body.dump(-1, ' ', false, base::Json::error_handler_t::replace);
}

}  // namespace quorvane::debuglog
