// The CA issues leaves that OpenSSL itself accepts for the names asked, and nothing else.
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include "net/cert_authority.h"

namespace quorvane::net {
namespace {

using namespace std::chrono_literals;

// Parses one PEM certificate and returns nullptr on unparsable input; the caller owns and frees
// the result.
X509* readCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

// Whether `leafPem` chains to `caPem` and is valid for `host` (a DNS name or IP address).
bool verifies(const std::string& caPem, const std::string& leafPem, const std::string& host) {
  X509* ca = readCert(caPem);
  X509* leaf = readCert(leafPem);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  // Requiring the SSL server purpose also checks that the leaf may act as a TLS server, not only
  // that it chains to the CA.
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (host.find_first_not_of("0123456789.:") == std::string::npos) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
  // Only a return of 1 counts as verified; everything built above is freed before returning.
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  X509_free(leaf);
  X509_free(ca);
  return ok;
}

TEST(CertAuthority, IssuesLeavesForDnsNamesAndAddresses) {
  auto ca = CertAuthority::create("test CA", 24h);
  ASSERT_TRUE(ca) << ca.error().text();
  // One leaf carries a DNS name plus an IPv4 and an IPv6 address. Each must verify, and an
  // unlisted name must not.
  auto leaf = ca->issue({"127-0-0-1.example.net", "127.0.0.1", "::1"}, 24h);
  ASSERT_TRUE(leaf) << leaf.error().text();
  EXPECT_TRUE(verifies(ca->pem().certPem, leaf->certPem, "127-0-0-1.example.net"));
  EXPECT_TRUE(verifies(ca->pem().certPem, leaf->certPem, "127.0.0.1"));
  EXPECT_TRUE(verifies(ca->pem().certPem, leaf->certPem, "::1"));
  EXPECT_FALSE(verifies(ca->pem().certPem, leaf->certPem, "other.example.net"));

  auto stranger = CertAuthority::create("other CA", 24h);
  ASSERT_TRUE(stranger);
  // Trusting an unrelated CA must fail, so the leaf chains only to its own issuer.
  EXPECT_FALSE(verifies(stranger->pem().certPem, leaf->certPem, "127.0.0.1"));
}

TEST(CertAuthority, ReloadsFromPemAndRefusesMismatchesAndInjectedNames) {
  auto ca = CertAuthority::create("test CA", 24h);
  auto other = CertAuthority::create("other CA", 24h);
  ASSERT_TRUE(ca && other);
  // fromPem rebuilds the CA from its own certificate and key, and leaves it issues verify against
  // the original certificate.
  auto reloaded = CertAuthority::fromPem(ca->pem().certPem, ca->pem().keyPem);
  ASSERT_TRUE(reloaded) << reloaded.error().text();
  auto leaf = reloaded->issue({"a.localhost"}, 24h);
  ASSERT_TRUE(leaf);
  EXPECT_TRUE(verifies(ca->pem().certPem, leaf->certPem, "a.localhost"));

  // A key that does not belong to the certificate, or PEM that cannot be parsed, makes fromPem
  // fail.
  EXPECT_FALSE(CertAuthority::fromPem(ca->pem().certPem, other->pem().keyPem));
  EXPECT_FALSE(CertAuthority::fromPem("junk", "junk"));
  // A name from outside must not smuggle in another entry of the name list.
  EXPECT_FALSE(ca->issue({"a.localhost,DNS:bank.example"}, 24h));
  // An empty name list is refused rather than producing a leaf with no names.
  EXPECT_FALSE(ca->issue({}, 24h));
}

}  // namespace
}  // namespace quorvane::net
