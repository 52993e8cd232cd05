#pragma once
// The device fingerprint sent for a guest token, and the random device code of the sign-in.
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::auth {

using HardwareIDSource = std::function<base::Result<std::string>()>;

// SHA-256 over a fixed prefix and the trimmed identifier, as 64 lower-case hex digits. The
// identifier itself never leaves the machine. Fails with "empty hardware id" when only white
// space is left; an error of `hardwareID` comes back unchanged.
base::Result<std::string> GetDeviceFingerprint(const HardwareIDSource& hardwareID);
base::Result<std::string> GetDeviceFingerprint();

// 16 bytes from OpenSSL's secure random source as 32 lower-case hex digits.
base::Result<std::string> generateRandomID();

}  // namespace quorvane::auth
