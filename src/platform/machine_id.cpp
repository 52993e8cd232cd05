/*
 * Pulls a machine identifier out of tool output with two regular expressions, each returning its
 * first capture group, and takes the first machine-id file in a list that can be read and is not
 * blank.
 */
#include "platform/machine_id.h"

#include <regex>

#include "platform/platform.h"

namespace quorvane::platform {
namespace {

// Compiled once when the program starts, not on every lookup.
const std::regex winGUIDRe(R"(MachineGuid\s+REG_SZ\s+([0-9A-Fa-f-]+))");
const std::regex ioregUUIDRe(R"re("IOPlatformUUID"\s*=\s*"([^"]+)")re");

base::Result<std::string> firstCapture(std::string_view text, const std::regex& re,
                                       const char* notFound) {
  // Iterators over the string_view let regex_search work on the text without first building a
  // std::string; m[1] is the identifier group.
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(text.begin(), text.end(), m, re)) return base::Error(notFound);
  return m[1].str();
}

bool isBlank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

}  // namespace

base::Result<std::string> machineGuidFromReg(std::string_view regOutput) {
  return firstCapture(regOutput, winGUIDRe, "MachineGuid not found");
}

base::Result<std::string> platformUUIDFromIoreg(std::string_view ioregOutput) {
  return firstCapture(ioregOutput, ioregUUIDRe, "IOPlatformUUID not found");
}

base::Result<std::string> firstMachineIdFile(const std::vector<std::string>& paths) {
  base::Result<std::string> last = base::Error("no machine id file");
  for (const std::string& path : paths) {
    last = readFile(path);
    // An unreadable or blank file moves on to the next path, so after the loop the result for the
    // last path stands; an empty list returns the initial error.
    if (last && !isBlank(*last)) return last;
  }
  return last;
}

}  // namespace quorvane::platform
