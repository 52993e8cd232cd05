// Temporary: lets dependants link while the debug log is being written.
#include "debuglog/debuglog.h"

namespace quorvane::debuglog {
void Init(const std::string&, const std::string&) {}
void Log(const std::string&, const std::string&, Metadata) {}
void Debug(const std::string& m, Metadata md) { Log("debug", m, std::move(md)); }
void Error(const std::string& m, Metadata md) { Log("error", m, std::move(md)); }
}  // namespace quorvane::debuglog
