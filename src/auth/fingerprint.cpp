/*
 * Derives the device fingerprint by hashing a fixed prefix and the trimmed hardware identifier
 * with SHA-256, and makes random 16-byte IDs. Both come back as lower-case hex, and OpenSSL
 * failures become errors that carry OpenSSL's message.
 */
#include "auth/fingerprint.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/text.h"
#include "platform/platform.h"

namespace quorvane::auth {
namespace {

// Part of every fingerprint ever issued: changing it would give every machine a new guest account.
constexpr std::string_view kFingerprintPrefix = "quorvane:";
// Guards the prefix against an accidental edit, since every fingerprint would change with it.
static_assert(kFingerprintPrefix.size() == 9);

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // Returns an empty view when the input is all white space.
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

base::Error openSSLError() {
  char buf[256];
  // ERR_get_error takes the oldest queued OpenSSL error.
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return base::Error(buf);
}

}  // namespace

base::Result<std::string> GetDeviceFingerprint(const HardwareIDSource& hardwareID) {
  base::Result<std::string> id = hardwareID();
  if (!id) return id.error();
  std::string_view trimmed = trim(*id);
  if (trimmed.empty()) return base::Error("empty hardware id");
  std::string input = std::string(kFingerprintPrefix) + std::string(trimmed);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // For SHA-256, EVP_Digest sets `size` to 32, which gives 64 hex digits.
  if (EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    return openSSLError();
  }
  return base::lowerHex(digest, size);
}

base::Result<std::string> GetDeviceFingerprint() { return GetDeviceFingerprint(platform::hardwareID); }

base::Result<std::string> generateRandomID() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return openSSLError();
  return base::lowerHex(bytes, sizeof bytes);
}

}  // namespace quorvane::auth
