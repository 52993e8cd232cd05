#pragma once
// A small certificate authority on the OpenSSL API: a self-signed CA key pair and leaf
// certificates issued by it for DNS names and IP addresses. Works on PEM texts only; where they
// are stored is the caller's business. Not thread-safe: use one instance per thread.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvane::net {

struct PemPair {
  std::string certPem;
  std::string keyPem;
};

class CertAuthority {
 public:
  // A new CA with a fresh P-256 key, valid for `validity` from now.
  static base::Result<CertAuthority> create(std::string_view commonName,
                                            std::chrono::hours validity);
  // A CA from its certificate and private key; fails when the key does not match.
  static base::Result<CertAuthority> fromPem(std::string_view certPem, std::string_view keyPem);

  const PemPair& pem() const { return pem_; }

  // A leaf certificate for server authentication, with a fresh key. Each name that parses as an
  // IPv4 or IPv6 address goes into the certificate as an IP address, every other one as a DNS
  // name; the first name is also the subject's common name.
  base::Result<PemPair> issue(const std::vector<std::string>& names,
                              std::chrono::hours validity) const;

 private:
  struct Keys;
  CertAuthority(std::shared_ptr<Keys> keys, PemPair pem);

  std::shared_ptr<Keys> keys_;
  PemPair pem_;
};

}  // namespace quorvane::net
