#pragma once
// The debug log: off unless QUORVANE_DEBUG is "1". When on, each event is printed in colour to
// standard error and mirrored in the background to the service's "/log" endpoint. Init is called
// once per run before any task logs; Log may then be called from any thread.
#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace quorvane::debuglog {

// A metadata value: text, integer, boolean, or a number (which has no JSON form when not finite).
using Value = std::variant<std::string, std::int64_t, bool, double>;
using Metadata = std::map<std::string, Value>;

void Init(const std::string& baseURL, const std::string& token);
void Log(const std::string& level, const std::string& message, Metadata metadata = {});
void Debug(const std::string& message, Metadata metadata = {});
void Error(const std::string& message, Metadata metadata = {});

}  // namespace quorvane::debuglog
