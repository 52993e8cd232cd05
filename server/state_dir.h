#pragma once
// The server's state directory: its CA, the server secret tokens are derived from, the digests
// of issued tokens, and the leaf certificates of the current run. Private files are created
// with mode 0600 inside a 0700 directory. Called from the main thread at start, and from the
// network thread to save token digests.
#include <filesystem>
#include <string>

#include "base/error.h"
#include "net/cert_authority.h"
#include "server/accounts.h"

namespace quorvane::server {

class StateDir {
 public:
  // Creates the directory when it is missing and checks that it is writable.
  static base::Result<StateDir> open(std::filesystem::path dir);

  const std::filesystem::path& path() const { return dir_; }
  std::filesystem::path caPath() const { return dir_ / "ca.pem"; }

  // The CA from ca.pem and ca.key, created on first use; `created` tells which happened.
  base::Result<net::CertAuthority> loadOrCreateCa(bool& created);
  // 32 random bytes as hex, created on first use.
  base::Result<std::string> loadOrCreateSecret();
  base::Result<TokenDigests> loadTokens();
  base::Status saveTokens(const TokenDigests& tokens);
  // Writes <name>.pem and <name>.key.
  base::Status saveLeaf(const std::string& name, const net::PemPair& pem);

 private:
  explicit StateDir(std::filesystem::path dir) : dir_(std::move(dir)) {}
  base::Status writeFile(const std::string& name, const std::string& data, bool secret);
  base::Result<std::string> readFile(const std::string& name, bool& missing);

  std::filesystem::path dir_;
};

}  // namespace quorvane::server
