// A fresh self-signed ECDSA P-256 certificate for DTLS, and certificate fingerprints.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelto::rtc {

struct EvpPkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};

class Certificate {
 public:
  static Result<Certificate> generate();

  EVP_PKEY* key() const { return key_.get(); }
  X509* x509() const { return cert_.get(); }
  // "sha-256 AB:CD:..." as written in the a=fingerprint line.
  const std::string& fingerprintLine() const { return fingerprintLine_; }

 private:
  std::unique_ptr<EVP_PKEY, EvpPkeyDeleter> key_;
  std::unique_ptr<X509, X509Deleter> cert_;
  std::string fingerprintLine_;
};

// The upper-case, colon-separated digest of a certificate's DER form with the named hash
// ("sha-1", "sha-224", "sha-256", "sha-384", "sha-512"); an error for other names.
Result<std::string> certificateFingerprint(X509* cert, std::string_view algorithm);

}  // namespace kelto::rtc
