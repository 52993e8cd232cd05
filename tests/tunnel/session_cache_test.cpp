/*
 * Tests the per-name cache of assignments kept in sessions.json under ~/.quorvane. saveSession
 * reads the file, adds or replaces one entry stamped with its save time, drops one oldest entry
 * when over the profile's limit, and writes the file back with private permissions.
 * loadCachedSession finds a name exactly and rejects its entry when older than the profile's TTL
 * or missing a server address or subdomain. A file that fails to decode in any way counts as
 * empty, and without HOME nothing is read or written.
 */
#include "tunnel/session_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "test_env.h"

namespace quorvane::tunnel {
namespace {

using namespace std::chrono;
using testing::ScopedEnv;
using testing::TempHome;

// An 8 hour TTL and a 100 entry limit; the ages and counts in the tests are measured against
// these.
config::Config profile() {
  config::Config cfg;
  cfg.CacheTTL = hours(8);
  cfg.MaxCachedSessions = 100;
  return cfg;
}

AssignResponse assignment(const std::string& subdomain) {
  AssignResponse a;
  a.ServerAddr = "203.0.113.7:7000";
  a.Subdomain = subdomain;
  a.PublicPort = 443;
  // Message is set so the expected file text can show that it is left out of the stored entry.
  a.PublicURL = "https://" + subdomain + ".example.net";
  a.Message = "not stored";
  return a;
}

std::string readText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// 2026-12-17T01:05:21Z
const system_clock::time_point kNow = system_clock::from_time_t(1797469521);

TEST(SessionCache, WritesTheFileByteForByteWithPrivateModes) {
  TempHome home;
  {
    // "XST-1" is one hour east of UTC, so saved_at is written in local time with a +01:00 offset.
    // The 250 ms save shows fractional seconds kept as ".25" with trailing zeros dropped. tzset
    // runs again after the scope restores TZ.
    ScopedEnv tz("TZ", "XST-1");
    tzset();
    saveSession(profile(), "zeta", assignment("zeta-1"), kNow + 250ms);
    saveSession(profile(), "Alpha", assignment("alpha"), kNow);
  }
  tzset();
  std::filesystem::path file = home.path() / ".quorvane" / "sessions.json";
  // Entries come out in byte order of their names, so "Alpha" precedes "zeta". Only server_addr,
  // subdomain, public_port, public_url and saved_at are stored.
  EXPECT_EQ(readText(file),
            R"({"entries":{"Alpha":{"server_addr":"203.0.113.7:7000","subdomain":"alpha",)"
            R"("public_port":443,"public_url":"https://alpha.example.net",)"
            R"("saved_at":"2026-12-17T02:05:21+01:00"},)"
            R"("zeta":{"server_addr":"203.0.113.7:7000","subdomain":"zeta-1",)"
            R"("public_port":443,"public_url":"https://zeta-1.example.net",)"
            R"("saved_at":"2026-12-17T02:05:21.25+01:00"}}})");
  struct stat st{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The file is owner read/write only and its directory is owner-only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SessionCache, LookupChecksInOrder) {
  struct Case {
    std::string name;
    std::string fileEntry;  // the stored entry for "app", if any
    nanoseconds age;
    std::string wantError;  // empty: found
  };
  // Key names match regardless of case ("Entries", "SERVER_ADDR", "Subdomain") and unknown keys
  // such as "extra" are ignored.
  const std::string complete =
      R"("SERVER_ADDR":"10.0.0.1:7000","Subdomain":"app-x","public_port":8443,"extra":1)";
  // An age equal to the TTL still counts as fresh, and one nanosecond more expires it. Expiry is
  // checked before completeness, so an incomplete entry past the TTL reports "expired". Entry
  // names match exactly, so "APP" is not found.
  const Case cases[] = {
      {"app", complete, hours(7), ""},
      {"app", complete, hours(8), ""},
      {"app", complete, hours(8) + 1ns, "cached session expired"},
      {"app", R"("server_addr":"","subdomain":"app-x")", hours(9), "cached session expired"},
      {"app", R"("server_addr":"","subdomain":"app-x")", hours(1), "incomplete cached session"},
      {"app", R"("server_addr":"10.0.0.1:7000","subdomain":"")", hours(1),
       "incomplete cached session"},
      {"APP", complete, hours(1), "no cached session for \"APP\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileEntry + " " + c.name);
    TempHome home;
    SessionEntries entries;
    std::filesystem::create_directories(home.path() / ".quorvane");
    // saved_at is the same instant as kNow written in UTC, so c.age is exactly the entry's age at
    // lookup.
    std::ofstream(home.path() / ".quorvane" / "sessions.json")
        << R"({"Entries":{"app":{)" << c.fileEntry << R"(,"saved_at":"2026-12-17T01:05:21Z"}}})";
    base::Result<AssignResponse> got = loadCachedSession(profile(), c.name, kNow + c.age);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.wantError);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->ServerAddr, "10.0.0.1:7000");
    EXPECT_EQ(got->Subdomain, "app-x");
    EXPECT_EQ(got->PublicPort, 8443);
  }
}

TEST(SessionCache, UnreadableFilesCountAsEmpty) {
  // Any decode failure empties the whole result: a wrong top-level type, a null or array
  // "entries", a port given as a string, a saved_at that is no timestamp, or text after the JSON.
  const char* cases[] = {
      "", "not json", "[]", "{}", R"({"entries":null})", R"({"entries":[]})",
      // One bad entry drops the ones decoded before it.
      R"({"entries":{"a":{"server_addr":"x:1","subdomain":"a","saved_at":"2026-12-17T01:05:21Z"},)"
      R"("b":{"public_port":"80"}}})",
      R"({"entries":{"a":{"server_addr":"x:1","subdomain":"a","saved_at":"yesterday"}}})",
      R"({"entries":{}} trailing)",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(decodeSessionCache(text).empty());
  }
}

TEST(SessionCache, CorruptFileIsReplacedByTheNewEntry) {
  TempHome home;
  std::filesystem::create_directories(home.path() / ".quorvane");
  std::ofstream(home.path() / ".quorvane" / "sessions.json") << "{\"entries\":{\"old\":";
  // The truncated file decodes to nothing, so the save writes a file holding only the new entry
  // instead of failing.
  saveSession(profile(), "new", assignment("new"), kNow);
  SessionEntries entries = readSessionCache();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.begin()->first, "new");
}

TEST(SessionCache, EachStoreEvictsExactlyTheOldestEntry) {
  TempHome home;
  config::Config cfg = profile();
  // Saved in shuffled time order so that the oldest is not the first name.
  for (int i = 0; i < 100; ++i) {
    // (i*37)%100 visits each minute 0..99 exactly once because 37 and 100 share no factor, and i=0
    // lands on minute 0, making "n0" the oldest. Adding "newest" gives 101 entries, and one
    // eviction brings the count back to 100.
    saveSession(cfg, "n" + std::to_string(i), assignment("s"), kNow + minutes((i * 37) % 100));
  }
  saveSession(cfg, "newest", assignment("s"), kNow + hours(5));
  SessionEntries entries = readSessionCache();
  EXPECT_EQ(entries.size(), 100u);
  EXPECT_EQ(entries.count("n0"), 0u);  // saved at kNow, the earliest
  EXPECT_EQ(entries.count("newest"), 1u);

  // Over the limit already: one entry goes per store, not down to the limit.
  SessionEntries big;
  // Writes 150 entries one second apart directly, past the limit. Saving "b149" again replaces
  // that entry rather than adding one, and exactly one entry, the oldest "b0", is evicted, leaving
  // 149.
  for (int i = 0; i < 150; ++i) big["b" + std::to_string(i)].SavedAt = kNow + seconds(i);
  writeSessionCache(big);
  saveSession(cfg, "b149", assignment("s"), kNow + hours(1));
  entries = readSessionCache();
  EXPECT_EQ(entries.size(), 149u);
  EXPECT_EQ(entries.count("b0"), 0u);
}

TEST(SessionCache, NoHomeMeansNothingReadOrWritten) {
  ScopedEnv home("HOME", nullptr);
  // With HOME unset the path lookup fails, and saveSession returns without writing anything that a
  // later read could find.
  EXPECT_FALSE(sessionFilePath().ok());
  saveSession(profile(), "app", assignment("app"), kNow);
  EXPECT_TRUE(readSessionCache().empty());
}

}  // namespace
}  // namespace quorvane::tunnel
