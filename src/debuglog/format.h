#pragma once
// The two forms of a debug event: the console text and the mirror's JSON body. Pure functions,
// kept apart from the process-wide log state so that their exact bytes can be tested.
#include <chrono>
#include <optional>
#include <string>

#include "debuglog/debuglog.h"

namespace quorvane::debuglog {

// The coloured event line ("\033[36m[09:05:03.042] DEBUG message\033[0m\n") followed by one
// "  key = value\n" line per metadata entry. `now` is shown in local time, milliseconds cut.
std::string consoleText(const std::string& level, const std::string& message,
                        const Metadata& metadata, std::chrono::system_clock::time_point now);

// The compact JSON object {"level","message","metadata"?,"token"} with sorted keys; nullopt when
// a metadata value has no JSON form.
std::optional<std::string> mirrorBody(const std::string& level, const std::string& message,
                                      const Metadata& metadata, const std::string& token);

// A metadata value in its default text form: texts as they are, true/false, decimal integers,
// numbers in shortest form ("1.5", "1e+21", "NaN", "+Inf").
std::string valueText(const Value& value);

}  // namespace quorvane::debuglog
