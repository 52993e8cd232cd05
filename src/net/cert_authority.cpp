/*
 * Builds and signs X.509 certificates with OpenSSL: create() makes a self-signed CA, fromPem()
 * loads one, and issue() signs leaf certificates with the CA's key. Each path generates or loads a
 * key, fills an unsigned certificate in newCertificate(), adds extensions through addExtension(),
 * signs with SHA-256 and encodes the result as PEM. The OpenSSL objects are held by owning
 * pointers with custom deleters, so every early error return frees them. sslError() turns failures
 * into text and also empties OpenSSL's error queue.
 */
#include "net/cert_authority.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <utility>

namespace quorvane::net {
namespace {

using base::Error;
using base::Result;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Reports the earliest queued OpenSSL error, then clears the queue so a later failure does not
// report a stale entry. With an empty queue the text is "unknown error".
Error sslError(std::string_view step) {
  char buf[256] = "unknown error";
  if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Error(std::string(step) + ": " + buf);
}

Result<PkeyPtr> newKey() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return sslError("generate key");
  return key;
}

// Copies the memory BIO's contents into a string, so the text survives once the caller's BioPtr
// frees the BIO.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Result<std::string> certToPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return sslError("encode certificate");
  return bioText(bio.get());
}

// Writes the key unencrypted, since no cipher and no passphrase are passed.
Result<std::string> keyToPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return sslError("encode key");
  return bioText(bio.get());
}

// The issuer and the subject go into the context so that values such as "hash" and "keyid" can be
// computed from their keys, which means the subject's public key must already be set. The
// extension object is freed either way, because X509_add_ext stores its own copy.
bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Names go into an OpenSSL configuration text, where a comma or colon would start another entry.
bool isPlainName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  for (char ch : name) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '.' || ch == '-' || ch == '*';
    if (!ok) return false;
  }
  return true;
}

// a2i_IPADDRESS accepts IPv4 and IPv6 text. The parsed value only serves as a test and is freed.
bool isIpAddress(const std::string& name) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str());
  if (ip == nullptr) return false;
  ASN1_OCTET_STRING_free(ip);
  return true;
}

std::string subjectAltNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ",";
    out += (isIpAddress(name) ? "IP:" : "DNS:") + name;
  }
  return out;
}

// A certificate with a random serial, the given subject, validity and key, not yet signed.
Result<X509Ptr> newCertificate(std::string_view commonName, EVP_PKEY* key,
                               std::chrono::hours validity) {
  X509Ptr cert(X509_new());
  unsigned char serial[16];
  if (!cert || RAND_bytes(serial, sizeof serial) != 1) return sslError("create certificate");
  serial[0] &= 0x7f;  // a positive serial number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  // The serial is copied into the certificate's own integer, so the BIGNUM is freed whatever the
  // outcome.
  bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // Version value 2 is X.509 v3, which the extensions added later need. A 24-hour validity puts
  // notAfter 86400 seconds from now.
  ok = ok && X509_set_version(cert.get(), 2) == 1 &&
       // Back-dated an hour so that a client whose clock is slightly behind accepts it.
       X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(cert.get()),
                       static_cast<long>(std::chrono::seconds(validity).count())) != nullptr &&
       X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(commonName.data()),
                                  static_cast<int>(commonName.size()), -1, 0) == 1 &&
       X509_set_pubkey(cert.get(), key) == 1;
  // Every step after the serial shares one ok flag, so the first failure skips the rest and is
  // reported here.
  if (!ok) return sslError("create certificate");
  return cert;
}

}  // namespace

// Shared by all copies of one CertAuthority, so the key and certificate are freed once, with the
// last copy.
struct CertAuthority::Keys {
  PkeyPtr key;
  X509Ptr cert;
};

CertAuthority::CertAuthority(std::shared_ptr<Keys> keys, PemPair pem)
    : keys_(std::move(keys)), pem_(std::move(pem)) {}

Result<CertAuthority> CertAuthority::create(std::string_view commonName,
                                            std::chrono::hours validity) {
  Result<PkeyPtr> key = newKey();
  if (!key) return key.error();
  Result<X509Ptr> cert = newCertificate(commonName, key->get(), validity);
  if (!cert) return cert.error();
  X509* c = cert->get();
  // Setting the issuer name to the certificate's own subject makes it self-signed. pathlen:0 lets
  // it sign leaf certificates but no further CAs. Signing comes last because any change after it
  // would invalidate the signature.
  bool ok = X509_set_issuer_name(c, X509_get_subject_name(c)) == 1 &&
            addExtension(c, c, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
            addExtension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign") &&
            addExtension(c, c, NID_subject_key_identifier, "hash") &&
            X509_sign(c, key->get(), EVP_sha256()) > 0;
  if (!ok) return sslError("sign CA certificate");
  Result<std::string> certPem = certToPem(c);
  if (!certPem) return certPem.error();
  Result<std::string> keyPem = keyToPem(key->get());
  if (!keyPem) return keyPem.error();
  // Ownership moves from the Result wrappers into the shared Keys only after every step has
  // succeeded.
  auto keys = std::make_shared<Keys>(Keys{std::move(*key), std::move(*cert)});
  return CertAuthority(std::move(keys), PemPair{std::move(*certPem), std::move(*keyPem)});
}

Result<CertAuthority> CertAuthority::fromPem(std::string_view certPem, std::string_view keyPem) {
  BioPtr certBio(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())));
  BioPtr keyBio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  if (!certBio || !keyBio) return sslError("read CA");
  X509Ptr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!cert) return sslError("read CA certificate");
  PkeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!key) return sslError("read CA key");
  if (X509_check_private_key(cert.get(), key.get()) != 1)
    return sslError("CA key does not match its certificate");
  auto keys = std::make_shared<Keys>(Keys{std::move(key), std::move(cert)});
  // Keeps the PEM texts exactly as given rather than re-encoding the parsed objects.
  return CertAuthority(std::move(keys), PemPair{std::string(certPem), std::string(keyPem)});
}

Result<PemPair> CertAuthority::issue(const std::vector<std::string>& names,
                                     std::chrono::hours validity) const {
  // Names are checked before a key is generated, so bad input costs no key generation. A name
  // passes either as an IP address or as plain DNS characters.
  if (names.empty()) return Error("issue certificate: no names");
  for (const std::string& name : names) {
    if (!isIpAddress(name) && !isPlainName(name))
      return Error("issue certificate: invalid name \"" + name + "\"");
  }
  Result<PkeyPtr> key = newKey();
  if (!key) return key.error();
  Result<X509Ptr> cert = newCertificate(names.front(), key->get(), validity);
  if (!cert) return cert.error();
  X509* c = cert->get();
  X509* ca = keys_->cert.get();
  // The CA certificate is the issuer in each extension context, so "keyid" takes the CA's subject
  // key identifier. The leaf is signed with the CA's key, while the leaf's own fresh key goes back
  // in the returned pair.
  bool ok = X509_set_issuer_name(c, X509_get_subject_name(ca)) == 1 &&
            addExtension(c, ca, NID_basic_constraints, "critical,CA:FALSE") &&
            addExtension(c, ca, NID_key_usage, "critical,digitalSignature") &&
            addExtension(c, ca, NID_ext_key_usage, "serverAuth") &&
            addExtension(c, ca, NID_authority_key_identifier, "keyid") &&
            addExtension(c, ca, NID_subject_alt_name, subjectAltNames(names)) &&
            X509_sign(c, keys_->key.get(), EVP_sha256()) > 0;
  if (!ok) return sslError("sign certificate");
  Result<std::string> certPem = certToPem(c);
  if (!certPem) return certPem.error();
  Result<std::string> keyPem = keyToPem(key->get());
  if (!keyPem) return keyPem.error();
  return PemPair{std::move(*certPem), std::move(*keyPem)};
}

}  // namespace quorvane::net
