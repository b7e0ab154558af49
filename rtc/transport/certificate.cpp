/*
 * Makes the self-signed certificate an endpoint presents in DTLS, and digests certificates into
 * the text form used in SDP. generate() creates the key, fills in the certificate, signs it and
 * only then takes its fingerprint, since the digest covers the signature too.
 */
#include "rtc/transport/certificate.h"

#include <openssl/bn.h>
#include <openssl/rand.h>

namespace kelto::rtc {
namespace {

const EVP_MD* digestByName(std::string_view name) {
  // Names are matched exactly, in lower case; "SHA-256" yields null and so an error from
  // certificateFingerprint().
  if (name == "sha-1") return EVP_sha1();
  if (name == "sha-224") return EVP_sha224();
  if (name == "sha-256") return EVP_sha256();
  if (name == "sha-384") return EVP_sha384();
  if (name == "sha-512") return EVP_sha512();
  return nullptr;
}

}  // namespace

Result<std::string> certificateFingerprint(X509* cert, std::string_view algorithm) {
  const EVP_MD* md = digestByName(algorithm);
  if (md == nullptr) return makeError("unsupported fingerprint algorithm");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, md, digest, &len) != 1) return makeError("cannot digest certificate");
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Two hex digits per byte with a colon between bytes: 0xAB, 0x05 becomes "AB:05", and a SHA-256
  // digest takes 95 characters.
  for (unsigned i = 0; i < len; ++i) {
    if (i > 0) out.push_back(':');
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

Result<Certificate> Certificate::generate() {
  Certificate c;
  c.key_.reset(EVP_EC_gen("P-256"));
  if (!c.key_) return makeError("cannot generate certificate key");
  c.cert_.reset(X509_new());
  if (!c.cert_) return makeError("cannot create certificate");
  X509* x = c.cert_.get();
  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return makeError("no random source");
  // ASN.1 integers are signed: with the top bit clear, the positive serial fits in 8 bytes without
  // a leading zero byte.
  serial[0] &= 0x7f;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr),
                                                 &BN_free);
  // Version 2 means X.509 v3, as the field counts from zero. Validity starts a day in the past, so
  // a peer whose clock runs somewhat behind still accepts it, and ends in 30 days.
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x)) == nullptr ||
      X509_set_version(x, 2) != 1 || X509_gmtime_adj(X509_getm_notBefore(x), -86400) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400) == nullptr ||
      X509_set_pubkey(x, c.key_.get()) != 1) {
    return makeError("cannot fill certificate");
  }
  X509_NAME* name = X509_get_subject_name(x);
  // Issuer equals subject because the certificate signs itself. X509_sign() comes last, as later
  // changes would not be covered by the signature; it returns the signature's size, or 0 on
  // failure.
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("kelto"), -1, -1, 0) != 1 ||
      X509_set_issuer_name(x, name) != 1 || X509_sign(x, c.key_.get(), EVP_sha256()) == 0) {
    return makeError("cannot sign certificate");
  }
  auto fp = certificateFingerprint(x, "sha-256");
  if (!fp) return fp.error();
  c.fingerprintLine_ = "sha-256 " + *fp;
  return c;
}

}  // namespace kelto::rtc
