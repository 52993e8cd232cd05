/*
 * Tests the parsers that pull a machine identifier out of reg query and ioreg output, and the
 * fallback that returns the contents of the first readable machine-id file. Each returns a
 * base::Result that fails with a readable error text when nothing usable is found.
 */
#include "platform/machine_id.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace quorvane::platform {
namespace {

TEST(MachineGuidFromReg, TakesFirstValueAsPrinted) {
  struct Case {
    const char* output;
    const char* want;  // nullptr: not found
  };
  // The second case repeats MachineGuid to show that the first match wins. A REG_DWORD value, an
  // error line and empty output all fail with the same message.
  const Case cases[] = {
      {"\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n"
       "    MachineGuid    REG_SZ    3f2504e0-4F89-11D3-9A0C-0305E82C3301\r\n\r\n",
       "3f2504e0-4F89-11D3-9A0C-0305E82C3301"},
      {"MachineGuid\tREG_SZ\tAAAA-1\nMachineGuid    REG_SZ    BBBB-2\n", "AAAA-1"},
      {"MachineGuid    REG_DWORD    0x1\n", nullptr},
      {"ERROR: The system was unable to find the specified registry key or value.\r\n", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    base::Result<std::string> got = machineGuidFromReg(c.output);
    if (c.want == nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), "MachineGuid not found");
    } else {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(PlatformUUIDFromIoreg, FindsTheQuotedValue) {
  base::Result<std::string> got = platformUUIDFromIoreg(
      "  | \"IOPlatformSerialNumber\" = \"C02XXXX\"\n"
      "  | \"IOPlatformUUID\" = \"564D8E6B-1D2C-4B8B-9F0E-2A3B4C5D6E7F\"\n");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "564D8E6B-1D2C-4B8B-9F0E-2A3B4C5D6E7F");
  EXPECT_FALSE(platformUUIDFromIoreg("\"IOPlatformSerialNumber\" = \"C02XXXX\"").ok());
}

TEST(FirstMachineIdFile, FallsBackPastMissingAndBlankFiles) {
  // mkdtemp rewrites the XXXXXX inside templ's buffer in place, so the test files live in a fresh
  // directory unique to this run.
  std::string templ = (std::filesystem::temp_directory_path() / "qv-machine-id-XXXXXX").string();
  std::filesystem::path dir = mkdtemp(templ.data());
  std::ofstream(dir / "blank") << "\n";
  std::ofstream(dir / "good") << "0123abcd\n";
  const std::string missing = (dir / "missing").string();
  const std::string blank = (dir / "blank").string();
  const std::string good = (dir / "good").string();

  // Content comes back unstripped, trailing newline included. A missing file is skipped in either
  // position, and a blank file is skipped when a later file exists.
  EXPECT_EQ(*firstMachineIdFile({good, missing}), "0123abcd\n");
  EXPECT_EQ(*firstMachineIdFile({missing, good}), "0123abcd\n");
  EXPECT_EQ(*firstMachineIdFile({blank, good}), "0123abcd\n");
  // A blank last file is handed on as it is; the fingerprint rejects it as empty.
  EXPECT_EQ(*firstMachineIdFile({missing, blank}), "\n");
  // When every candidate fails, the error names the last path tried, here missing, not the first.
  base::Result<std::string> none = firstMachineIdFile({good + "-gone", missing});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "open " + missing + ": no such file or directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorvane::platform
