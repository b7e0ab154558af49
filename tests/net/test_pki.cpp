/*
 * Builds two certificate authorities and three server certificates with OpenSSL at run time, and
 * points the process at one authority through environment variables. The constructor does all the
 * work once: it makes a key and a self-signed root per authority, signs the server certificates
 * with those roots and keeps only PEM text, so the authorities' private keys vanish when it
 * returns. Tests must call instance() before a client loads its trust store, because OpenSSL looks
 * at SSL_CERT_FILE at that moment. serverContext() then turns a stored pair into a TLS server
 * context.
 */
#include "test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <stdexcept>

#include "base/env.h"

namespace kelto::net::test {
namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test pki: ") + what);
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  return key;
}

// Issued by `issuer` (self-signed when null).
Cert makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, bool ca,
              const char* san = nullptr) {
  static long serial = 1;
  Cert cert(X509_new());
  check(cert != nullptr, "x509");
  X509* x = cert.get();
  X509_set_version(x, X509_VERSION_3);
  // Serials run from 1 to 5, the two roots first and then the three server certificates, so no two
  // certificates of one issuer share a number.
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  check(X509_set_pubkey(x, key) == 1, "pubkey");
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // A self-signed root copies its own subject, so the CN must be in place before this call.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);

  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer ? issuer : x, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value));
    check(ext != nullptr && X509_add_ext(x, ext.get(), -1) == 1, "extension");
  };
  // The hash is taken from the public key, so the key must be set by now; keyid below copies this
  // identifier from the issuer's certificate.
  add(NID_subject_key_identifier, "hash");
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "critical,CA:FALSE");
    add(NID_key_usage, "critical,digitalSignature");
    add(NID_ext_key_usage, "serverAuth");
    add(NID_subject_alt_name, san);
    add(NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers every field and extension set above.
  check(X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256()) > 0, "sign");
  return cert;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // Copies by length, since the bytes belong to the BIO and are not null-terminated.
  return std::string(data, static_cast<std::size_t>(n));
}

std::string certPem(X509* cert) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "pem");
  return bioText(bio.get());
}

std::string keyPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "pem");
  return bioText(bio.get());
}

struct Authority {
  Key key;
  Cert cert;
};

Authority newAuthority(const char* name) {
  Key key = newKey();
  Cert cert = makeCert(key.get(), name, nullptr, nullptr, true);
  return Authority{std::move(key), std::move(cert)};
}

CertAndKey issueServer(const Authority& ca, const char* san) {
  Key key = newKey();
  // The CN is no host name, so host checks rest on the san entries alone; san must not be null
  // here.
  Cert leaf = makeCert(key.get(), "test server", ca.cert.get(), ca.key.get(), false, san);
  return CertAndKey{certPem(leaf.get()), keyPem(key.get())};
}

}  // namespace

TestPki& TestPki::instance() {
  static TestPki pki;
  return pki;
}

TestPki::TestPki() {
  std::string dirTemplate = (std::filesystem::temp_directory_path() / "kelto-net-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so dirTemplate holds the real path only after this
  // call.
  check(mkdtemp(dirTemplate.data()) != nullptr, "temporary folder");
  dir_ = dirTemplate;
  const Authority trustedCa = newAuthority("Kelto Test Root");
  const Authority unknownCa = newAuthority("Unknown Root");
  trusted_ = issueServer(trustedCa, "DNS:localhost,DNS:signal.test");
  untrusted_ = issueServer(unknownCa, "DNS:localhost,DNS:signal.test");
  otherName_ = issueServer(trustedCa, "DNS:other.test");
  const auto caFile = dir_ / "ca.pem";
  std::ofstream(caFile) << certPem(trustedCa.cert.get());
  setEnv("SSL_CERT_FILE", caFile.string());
  // This folder is never created, so the system's certificate folder adds no further roots.
  setEnv("SSL_CERT_DIR", (dir_ / "none").string());
}

TestPki::~TestPki() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

boost::asio::ssl::context TestPki::serverContext(const CertAndKey& cert) {
  boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_server);
  ctx.use_certificate_chain(boost::asio::buffer(cert.certPem));
  ctx.use_private_key(boost::asio::buffer(cert.keyPem), boost::asio::ssl::context::pem);
  return ctx;
}

}  // namespace kelto::net::test
