#pragma once
// Digests and random values for tokens and codes (OpenSSL).
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::server {

std::string sha256Hex(std::string_view data);
std::string hmacSha256Hex(std::string_view key, std::string_view data);
// `bytes` random bytes as lower-case hex digits.
base::Result<std::string> randomHex(std::size_t bytes);
// Constant-time comparison, so that a token check does not leak how much of a guess matched.
bool equalSecrets(std::string_view a, std::string_view b);

}  // namespace quorvane::server
