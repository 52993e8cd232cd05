/*
 * Tests saving and loading the stored token and email under a temporary HOME. Cases cover the
 * exact file text and permissions on first save, and the escaping of HTML characters, control
 * characters and line separators. Others cover invalid UTF-8 replacement, whole-file rewrites that
 * keep existing modes, creation of missing parents, and the filesystem and missing-HOME error
 * texts. The last group covers decodeConfig's rules for keys, types and trailing text.
 */
#include "auth/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "auth_fixtures.h"

namespace quorvane::auth {
namespace {

using base::Result;
using base::Status;
using testing::TempHome;

class StorageTest : public ::testing::Test {
 protected:
  // Forces umask 022 so the 0700 and 0600 checks reflect SaveConfig's own modes, not the runner's
  // mask. TearDown restores the previous mask.
  void SetUp() override { oldMask_ = umask(022); }
  void TearDown() override { umask(oldMask_); }
  TempHome home_;
  mode_t oldMask_ = 0;
};

TEST_F(StorageTest, FirstSaveCreatesOwnerOnlyDirectoryAndExactEmptyFile) {
  ASSERT_FALSE(LoadConfig().ok());
  ASSERT_TRUE(SaveConfig("", "").ok());
  const std::string want = "{\n  \"token\": \"\",\n  \"email\": \"\"\n}";
  // Also pins the byte count, so a trailing newline or extra whitespace would fail the test.
  EXPECT_EQ(want.size(), 32u);
  EXPECT_EQ(testing::readText(home_.configFile()), want);
  EXPECT_EQ(testing::modeOf(home_.configDir()), 0700);
  EXPECT_EQ(testing::modeOf(home_.configFile()), 0600);
  Result<ConfigData> loaded = LoadConfig();
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(loaded->Token, "");
}

TEST_F(StorageTest, EscapesHtmlAndSeparatorsAndReadsThemBack) {
  const std::string token = "a<b>&c\"\\\n\x01";
  const std::string email = "x\u2028y\u2029z é";
  ASSERT_TRUE(SaveConfig(token, email).ok());
  EXPECT_EQ(testing::readText(home_.configFile()),
            "{\n  \"token\": \"a\\u003cb\\u003e\\u0026c\\\"\\\\\\n\\u0001\",\n"
            "  \"email\": \"x\\u2028y\\u2029z é\"\n}");
  Result<ConfigData> loaded = LoadConfig();
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(loaded->Token, token);
  EXPECT_EQ(loaded->Email, email);
}

TEST_F(StorageTest, InvalidUtf8IsStoredAsReplacementSoTheFileStillLoads) {
  // The literal is split so that \xff is not read together with the following b as a single hex
  // escape.
  ASSERT_TRUE(SaveConfig("a\xff" "b", "").ok());
  Result<ConfigData> loaded = LoadConfig();
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(loaded->Token, "a\uFFFD" "b");
}

TEST_F(StorageTest, SaveRewritesExistingFileWholeAndKeepsModes) {
  std::filesystem::create_directories(home_.configDir());
  chmod(home_.configDir().c_str(), 0755);
  // The old text is longer than the new one and has an extra member, so the exact comparison below
  // shows the file is rewritten whole.
  testing::writeText(home_.configFile(), R"({"token": "old-and-much-longer", "email": "o@x", "extra": 1})");
  chmod(home_.configFile().c_str(), 0640);
  ASSERT_TRUE(SaveConfig("t", "e").ok());
  EXPECT_EQ(testing::readText(home_.configFile()), "{\n  \"token\": \"t\",\n  \"email\": \"e\"\n}");
  EXPECT_EQ(testing::modeOf(home_.configDir()), 0755);
  // The looser existing modes of 0755 and 0640 are kept rather than reset to owner-only.
  EXPECT_EQ(testing::modeOf(home_.configFile()), 0640);
}

TEST_F(StorageTest, SaveCreatesMissingParentsOwnerOnly) {
  // Points HOME two levels below a directory that does not exist yet, so SaveConfig must create a,
  // b and .quorvane itself.
  testing::ScopedEnv nested("HOME", (home_.configDir().parent_path() / "a" / "b").c_str());
  ASSERT_TRUE(SaveConfig("t", "e").ok());
  EXPECT_EQ(testing::modeOf(home_.configDir().parent_path() / "a"), 0700);
  EXPECT_EQ(testing::modeOf(home_.configDir().parent_path() / "a" / "b" / ".quorvane"), 0700);
}

TEST_F(StorageTest, FileSystemErrorsComeBackUnchanged) {
  Result<ConfigData> missing = LoadConfig();
  ASSERT_FALSE(missing.ok());
  // The filesystem message with its operation and path comes back without any wrapping prefix.
  EXPECT_EQ(missing.error().text(), "open " + home_.configFile().string() + ": no such file or directory");

  testing::writeText(home_.configDir(), "a file where the directory belongs");
  Status saved = SaveConfig("t", "e");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().text(), "mkdir " + home_.configDir().string() + ": not a directory");
}

TEST(StorageNoHome, BothOperationsFail) {
  // Unsets HOME for this test only.
  testing::ScopedEnv noHome("HOME", nullptr);
  Result<ConfigData> loaded = LoadConfig();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().text(), "$HOME is not defined");
  Status saved = SaveConfig("t", "e");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().text(), "$HOME is not defined");
}

TEST(DecodeConfig, ReadingRules) {
  struct Case {
    const char* text;
    bool ok;
    const char* token;
    const char* email;
  };
  // Keys match case-insensitively, and surrounding whitespace and unknown members are accepted.
  // Null or missing strings read as empty. A non-string value, a second value or other text after
  // the object, truncated text, a non-object root, null and empty input are all errors.
  const Case cases[] = {
      {R"({"token":"t","email":"e"})", true, "t", "e"},
      {R"(  {"email":"e","token":"t"}  )", true, "t", "e"},
      {R"({"token":"t"})", true, "t", ""},
      {R"({"TOKEN":"T","Email":"E"})", true, "T", "E"},
      {R"({"token":null,"email":"e","other":[1,2]})", true, "", "e"},
      {R"({})", true, "", ""},
      {R"({"token":12})", false, "", ""},
      {R"({"email":true})", false, "", ""},
      {R"({"token":"t"} {"token":"u"})", false, "", ""},
      {R"({"token":"t"} x)", false, "", ""},
      {R"({"token":"t")", false, "", ""},
      {R"(["t"])", false, "", ""},
      {"null", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<ConfigData> got = decodeConfig(c.text);
    ASSERT_EQ(got.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got->Token, c.token);
    EXPECT_EQ(got->Email, c.email);
  }
}

}  // namespace
}  // namespace quorvane::auth
