#pragma once
// Reading a machine identifier out of what the system tools and files print. Free of OS calls, so
// every platform's rules are tested on any platform.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvane::platform {

// The MachineGuid value from the output of `reg query ... /v MachineGuid`, case kept; the first
// match wins. Fails with "MachineGuid not found".
base::Result<std::string> machineGuidFromReg(std::string_view regOutput);

// The IOPlatformUUID value from the output of `ioreg -rd1 -c IOPlatformExpertDevice`.
base::Result<std::string> platformUUIDFromIoreg(std::string_view ioregOutput);

// The content of the first file in `paths` that can be read and holds more than white space
// (systemd images may ship an empty /etc/machine-id); else the error of the last one tried.
base::Result<std::string> firstMachineIdFile(const std::vector<std::string>& paths);

}  // namespace quorvane::platform
