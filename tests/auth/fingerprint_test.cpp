/*
 * Tests the device fingerprint and the random ID generator. A fixed hardware-ID source makes the
 * fingerprint deterministic, so its exact value, its trimming of surrounding whitespace, and its
 * case sensitivity can be checked. Other cases cover blank and failing sources, this machine's own
 * identifier, and the length and freshness of random IDs.
 */
#include "auth/fingerprint.h"

#include <gtest/gtest.h>

namespace quorvane::auth {
namespace {

using base::Error;
using base::Result;

HardwareIDSource fixedID(std::string id) {
  // Captures the id by value, so the returned source stays valid after fixedID returns.
  return [id] { return Result<std::string>(id); };
}

bool isLowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(DeviceFingerprint, IsPinnedStableAndCaseSensitive) {
  // Pinned: a changed prefix or digest would hand every machine a new guest account.
  Result<std::string> abc = GetDeviceFingerprint(fixedID("abc"));
  ASSERT_TRUE(abc.ok());
  EXPECT_EQ(*abc, "cd2121a26325fcada9b603db2d45426e9b4cbf54a478db17b58b698eafe73d33");
  // Leading space and tab and trailing CR and LF are trimmed before hashing, so this matches the
  // fingerprint of plain abc.
  EXPECT_EQ(*GetDeviceFingerprint(fixedID(" \tabc\r\n")), *abc);
  Result<std::string> upper = GetDeviceFingerprint(fixedID("ABC"));
  EXPECT_NE(*upper, *abc);
  EXPECT_TRUE(isLowerHex(*upper));
}

TEST(DeviceFingerprint, Failures) {
  Result<std::string> blank = GetDeviceFingerprint(fixedID(" \n"));
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().text(), "empty hardware id");
  // An error from the source comes back with its text unchanged, with no prefix added.
  Result<std::string> failed = GetDeviceFingerprint([] { return Result<std::string>(Error("MachineGuid not found")); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "MachineGuid not found");
}

TEST(DeviceFingerprint, ThisMachineHasOne) {
  Result<std::string> fp = GetDeviceFingerprint();
  // Skipped rather than failed where the platform offers no readable machine identifier.
  if (!fp.ok()) GTEST_SKIP() << "no machine identifier here: " << fp.error().text();
  EXPECT_EQ(fp->size(), 64u);
  EXPECT_TRUE(isLowerHex(*fp));
}

TEST(RandomID, IsFreshLowerHexEachTime) {
  Result<std::string> a = generateRandomID();
  Result<std::string> b = generateRandomID();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_TRUE(isLowerHex(*a));
  // Two consecutive IDs that differ show that each call draws new randomness.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace quorvane::auth
