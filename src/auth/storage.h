#pragma once
// The stored credentials: .quorvane/config.json under the home directory. Main task only; the
// file is not locked against a second process.
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::auth {

struct ConfigData {
  std::string Token;
  std::string Email;
};

// The home directory joined with ".quorvane"; neither created nor examined.
base::Result<std::string> configDir();

// Every error comes back as the file system or the decoder reported it; callers add context.
base::Result<ConfigData> LoadConfig();
// Replaces the file whole. Creates the directory (0700) and the file (0600) when missing; an
// existing file is rewritten in place and keeps its mode.
base::Status SaveConfig(const std::string& token, const std::string& email);

// The four-line file text, without a final line feed.
std::string encodeConfig(const ConfigData& data);
// One JSON object; member names matched without case, null as empty, non-text values rejected.
base::Result<ConfigData> decodeConfig(std::string_view text);

}  // namespace quorvane::auth
