/*
 * Wraps OpenSSL for token and code handling. It turns SHA-256 and HMAC-SHA256 digests into
 * lower-case hex, makes random hex strings, and compares two secrets in constant time. The
 * functions share no state.
 */
#include "server/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <vector>

#include "base/text.h"

namespace quorvane::server {

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  return base::lowerHex(digest, n);
}

std::string hmacSha256Hex(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &n);
  return base::lowerHex(digest, n);
}

base::Result<std::string> randomHex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  // If the generator fails, the caller gets an error rather than the hex of the zero-filled
  // buffer.
  if (RAND_bytes(buf.data(), static_cast<int>(bytes)) != 1)
    return base::Error("random source failed");
  // Each byte becomes two digits, so 16 bytes give 32 characters.
  return base::lowerHex(buf.data(), bytes);
}

bool equalSecrets(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quorvane::server
