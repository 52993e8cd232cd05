/*
 * Keeps a JSON map from requested tunnel name to the last assignment in ~/.quorvane/sessions.json.
 * Encoding builds the text by hand, escaping each string through the JSON library. Decoding uses
 * the shared JSON reader and rejects the whole file on any bad entry. saveSession and
 * loadCachedSession each read the whole file. Saves then change one name, trim the earliest-saved
 * entry when over the profile limit, and rewrite the file.
 */
#include "tunnel/session_cache.h"

#include "base/json.h"
#include "base/text.h"
#include "base/time_format.h"
#include "platform/platform.h"

namespace quorvane::tunnel {
namespace {

using base::Error;
using base::Json;
using base::Result;

// Owner-only permissions, passed to makeDirs and writeFile when the directory and file are
// created.
constexpr int kDirMode = 0700;
constexpr int kFileMode = 0600;

base::Result<std::string> sessionDir() {
  Result<std::string> home = platform::homeDir();
  if (!home) return home.error();
  return *home + "/.quorvane";
}

// A JSON string; bytes that are not UTF-8 become U+FFFD instead of failing the whole file.
std::string jsonString(const std::string& s) {
  return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<CachedEntry> decodeEntry(const Json& doc) {
  CachedEntry entry;
  std::string savedAt;
  base::JsonObjectReader reader(doc);
  reader.text("server_addr", entry.ServerAddr)
      .text("subdomain", entry.Subdomain)
      .integer("public_port", entry.PublicPort)
      .text("public_url", entry.PublicURL)
      .text("saved_at", savedAt);
  if (!reader.status()) return reader.status().error();
  // An empty saved_at leaves SavedAt at the clock's epoch. Such an entry is picked first for
  // eviction and reads as expired for any ordinary TTL.
  if (savedAt.empty()) return entry;
  Result<TimePoint> when = base::parseRFC3339(savedAt);
  if (!when) return when.error();
  entry.SavedAt = *when;
  return entry;
}

}  // namespace

Result<std::string> sessionFilePath() {
  Result<std::string> dir = sessionDir();
  if (!dir) return dir.error();
  return *dir + "/sessions.json";
}

std::string encodeSessionCache(const SessionEntries& entries) {
  std::string out = "{\"entries\":{";
  bool first = true;
  for (const auto& [name, e] : entries) {
    // A comma goes before every entry except the first.
    if (!first) out += ',';
    first = false;
    out += jsonString(name) + ":{\"server_addr\":" + jsonString(e.ServerAddr) +
           ",\"subdomain\":" + jsonString(e.Subdomain) +
           ",\"public_port\":" + std::to_string(e.PublicPort) +
           ",\"public_url\":" + jsonString(e.PublicURL) +
           ",\"saved_at\":" + jsonString(base::formatRFC3339Local(e.SavedAt)) + "}";
  }
  return out + "}}";
}

SessionEntries decodeSessionCache(std::string_view text) {
  Result<Json> doc = base::decodeWhole(text);
  // Invalid JSON, a non-object root, or a missing or non-object entries member all give an empty
  // cache.
  if (!doc || !doc->is_object()) return {};
  const Json* entries = base::findMember(*doc, "entries");
  if (entries == nullptr || !entries->is_object()) return {};
  SessionEntries out;
  for (const auto& [name, value] : entries->items()) {
    Result<CachedEntry> entry = decodeEntry(value);
    // One bad entry spoils the file: a half-read cache could drop entries on the next store.
    if (!entry) return {};
    out[name] = std::move(*entry);
  }
  return out;
}

SessionEntries readSessionCache() {
  Result<std::string> path = sessionFilePath();
  if (!path) return {};
  Result<std::string> text = platform::readFile(*path);
  if (!text) return {};
  return decodeSessionCache(*text);
}

void writeSessionCache(const SessionEntries& entries) {
  Result<std::string> dir = sessionDir();
  if (!dir) return;
  // If the directory cannot be created, nothing is written.
  if (!platform::makeDirs(*dir, kDirMode)) return;
  (void)platform::writeFile(*dir + "/sessions.json", encodeSessionCache(entries), kFileMode);
}

void saveSession(const config::Config& cfg, const std::string& name,
                 const AssignResponse& assignment, TimePoint now) {
  SessionEntries entries = readSessionCache();
  entries[name] = CachedEntry{assignment.ServerAddr, assignment.Subdomain, assignment.PublicPort,
                              assignment.PublicURL, now};
  // Only one entry is removed per save, and replacing an existing name does not grow the map.
  // Example: limit 2, names saved at t1 < t2, and a new name at t3 makes 3 > 2, so the t1 entry
  // goes.
  if (static_cast<std::int64_t>(entries.size()) > cfg.MaxCachedSessions) {
    auto oldest = entries.begin();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      // Strict < keeps the first of equal times, which is the smallest name, since the map
      // iterates names in ascending order.
      if (it->second.SavedAt < oldest->second.SavedAt) oldest = it;
    }
    entries.erase(oldest);
  }
  writeSessionCache(entries);
}

Result<AssignResponse> loadCachedSession(const config::Config& cfg, const std::string& name,
                                         TimePoint now) {
  SessionEntries entries = readSessionCache();
  auto found = entries.find(name);
  if (found == entries.end()) return Error("no cached session for " + base::quote(name));
  const CachedEntry& e = found->second;
  // An entry exactly CacheTTL old is still usable; only a greater age counts as expired.
  if (now - e.SavedAt > cfg.CacheTTL) return Error("cached session expired");
  // Checked after expiry, so an entry that is both expired and incomplete reports expiry.
  if (e.ServerAddr.empty() || e.Subdomain.empty()) return Error("incomplete cached session");
  AssignResponse out;
  out.ServerAddr = e.ServerAddr;
  out.Subdomain = e.Subdomain;
  out.PublicPort = e.PublicPort;
  out.PublicURL = e.PublicURL;
  return out;
}

}  // namespace quorvane::tunnel
