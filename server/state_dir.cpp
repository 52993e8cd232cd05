/*
 * Keeps the server's persistent files in one directory: the CA certificate and key, secret.key,
 * tokens.json and each leaf's key and certificate. Every write goes through writeFile, which
 * writes a temporary file and renames it over the target, with mode 0600 for secrets and 0644
 * otherwise. Reads report whether a file was absent, so the load-or-create methods create files
 * only when they are missing and fail on any other read error. open() must succeed first; it also
 * proves the directory is writable.
 */
#include "server/state_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "server/crypto.h"

namespace quorvane::server {
namespace {

using base::Error;
using base::Result;

// Ten years, far longer than the yearly leaves it signs.
constexpr auto kCaValidity = std::chrono::hours(24 * 365 * 10);

// Reads errno when called, so it must come straight after the failing call, before anything else
// can change errno.
Error osError(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

}  // namespace

Result<StateDir> StateDir::open(std::filesystem::path dir) {
  std::error_code ec;
  // Returns true only when a directory was made, so an existing directory keeps its own
  // permissions.
  bool made = std::filesystem::create_directories(dir, ec);
  if (ec) return Error("cannot create state directory " + dir.string() + ": " + ec.message());
  // The CA key and the secret live here: only the owner may look in.
  if (made) std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  StateDir state(dir);
  // Prove it is writable now, rather than failing later at the first token issued.
  if (base::Status s = state.writeFile(".probe", "", true); !s)
    return Error("state directory " + dir.string() + " is not writable: " + s.error().text());
  // The probe exists only to test writing; a failure to remove it is ignored.
  std::filesystem::remove(dir / ".probe", ec);
  return state;
}

base::Status StateDir::writeFile(const std::string& name, const std::string& data, bool secret) {
  // Written beside the target and renamed over it, so a crash never leaves half a file.
  const std::filesystem::path target = dir_ / name;
  const std::string temp = target.string() + ".tmp";
  // O_TRUNC clears any temporary file left by an earlier failed write; the open mode applies only
  // when the file is created, so the fchmod below sets the mode in both cases.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, secret ? 0600 : 0644);
  if (fd < 0) return osError("open " + temp);
  ::fchmod(fd, secret ? 0600 : 0644);
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // Retries on interruption, and a partial write advances `done` until all bytes are written.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Built before close so that the message carries the write's errno.
      Error e = osError("write " + temp);
      ::close(fd);
      return e;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return osError("close " + temp);
  // The rename replaces the target in one step, so readers see either the old file or the complete
  // new one.
  if (::rename(temp.c_str(), target.c_str()) != 0) return osError("rename " + temp);
  return {};
}

Result<std::string> StateDir::readFile(const std::string& name, bool& missing) {
  const std::filesystem::path p = dir_ / name;
  std::ifstream in(p, std::ios::binary);
  // Lets callers tell a file that is absent from one that cannot be read.
  missing = !in && errno == ENOENT;
  if (!in) return osError("read " + p.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

Result<net::CertAuthority> StateDir::loadOrCreateCa(bool& created) {
  bool certMissing = false;
  bool keyMissing = false;
  Result<std::string> cert = readFile("ca.pem", certMissing);
  Result<std::string> key = readFile("ca.key", keyMissing);
  // Creation happens only when both files are missing; one missing gives the "incomplete" error,
  // and two present but unparsable files give "unusable".
  created = certMissing && keyMissing;
  if (cert && key) {
    Result<net::CertAuthority> ca = net::CertAuthority::fromPem(*cert, *key);
    if (!ca) return Error("CA in " + dir_.string() + " is unusable: " + ca.error().text());
    return ca;
  }
  if (!created) return Error("CA in " + dir_.string() + " is incomplete: need both ca.pem and ca.key");
  Result<net::CertAuthority> ca = net::CertAuthority::create("quorvane-server local CA", kCaValidity);
  if (!ca) return ca.error();
  // The key is written before the certificate, so a failure midway never leaves a certificate
  // without its key.
  if (base::Status s = writeFile("ca.key", ca->pem().keyPem, true); !s) return s.error();
  if (base::Status s = writeFile("ca.pem", ca->pem().certPem, false); !s) return s.error();
  return ca;
}

Result<std::string> StateDir::loadOrCreateSecret() {
  bool missing = false;
  Result<std::string> secret = readFile("secret.key", missing);
  // A secret shorter than 32 characters is replaced by a fresh one, as is a missing file; any
  // other read error is returned.
  if (secret && secret->size() >= 32) return *secret;
  if (!secret && !missing) return secret.error();
  Result<std::string> fresh = randomHex(32);
  if (!fresh) return fresh.error();
  if (base::Status s = writeFile("secret.key", *fresh, true); !s) return s.error();
  return fresh;
}

Result<TokenDigests> StateDir::loadTokens() {
  bool missing = false;
  Result<std::string> text = readFile("tokens.json", missing);
  // A missing tokens file means no tokens have been issued yet.
  if (!text) return missing ? Result<TokenDigests>(TokenDigests{}) : text.error();
  Result<base::Json> doc = base::decodeWhole(*text);
  if (!doc || !doc->is_object())
    return Error((dir_ / "tokens.json").string() + " is not a JSON object");
  TokenDigests out;
  for (const auto& [digest, email] : doc->items()) {
    // Entries whose value is not a string are skipped without an error.
    if (email.is_string()) out.emplace(digest, email.get<std::string>());
  }
  return out;
}

base::Status StateDir::saveTokens(const TokenDigests& tokens) {
  // Written with an indent of 2 and a trailing newline, using the secret file mode.
  return writeFile("tokens.json", base::Json(tokens).dump(2) + "\n", true);
}

base::Status StateDir::saveLeaf(const std::string& name, const net::PemPair& pem) {
  // Key first: if it fails, the certificate is not written.
  if (base::Status s = writeFile(name + ".key", pem.keyPem, true); !s) return s;
  return writeFile(name + ".pem", pem.certPem, false);
}

}  // namespace quorvane::server
