#pragma once
// The session cache: per requested name, the last assignment the service gave, so a tunnel can
// still start for a while when the API cannot be used. One small JSON file in ~/.quorvane shared
// by every run on the machine, without locking: each store rewrites the whole file and the last
// writer wins. Called only on the thread running Run.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "tunnel/assign.h"

namespace quorvane::tunnel {

using TimePoint = std::chrono::system_clock::time_point;

struct CachedEntry {
  std::string ServerAddr;
  std::string Subdomain;
  std::int64_t PublicPort = 0;
  std::string PublicURL;
  TimePoint SavedAt{};
};

// Requested name, exactly as typed, to its entry.
using SessionEntries = std::map<std::string, CachedEntry>;

// ~/.quorvane/sessions.json; fails only without a home directory.
base::Result<std::string> sessionFilePath();

// The file's text: compact, names ascending, entry members in a fixed order, no final line feed.
std::string encodeSessionCache(const SessionEntries& entries);
// Anything that does not decode as a whole, or has no entries, is an empty cache.
SessionEntries decodeSessionCache(std::string_view text);

// Never fails: a missing, unreadable or corrupt file reads as empty.
SessionEntries readSessionCache();
// Failures are silent: the cache is a convenience, the run goes on without it.
void writeSessionCache(const SessionEntries& entries);

// Stores the assignment under `name`; when that makes the cache larger than the profile allows,
// removes the one entry saved earliest.
void saveSession(const config::Config& cfg, const std::string& name,
                 const AssignResponse& assignment, TimePoint now = std::chrono::system_clock::now());

// The entry for `name` if it is still usable at `now` and complete.
base::Result<AssignResponse> loadCachedSession(const config::Config& cfg, const std::string& name,
                                               TimePoint now = std::chrono::system_clock::now());

}  // namespace quorvane::tunnel
