// Certificates made at run time for the TLS tests: a trusted authority (installed through
// SSL_CERT_FILE), an untrusted one, and server certificates issued by each.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <filesystem>
#include <string>

namespace kelto::net::test {

struct CertAndKey {
  std::string certPem;
  std::string keyPem;
};

class TestPki {
 public:
  // Created once per test program; points SSL_CERT_FILE at the trusted authority.
  static TestPki& instance();
  ~TestPki();

  // For "localhost" and "signal.test", issued by the trusted authority.
  const CertAndKey& trustedServer() const { return trusted_; }
  // The same names, issued by an authority nobody trusts.
  const CertAndKey& untrustedServer() const { return untrusted_; }

  // Issued by the trusted authority for "other.test" only.
  const CertAndKey& otherNameServer() const { return otherName_; }

  static boost::asio::ssl::context serverContext(const CertAndKey& cert);

 private:
  TestPki();
  std::filesystem::path dir_;
  CertAndKey trusted_;
  CertAndKey untrusted_;
  CertAndKey otherName_;
};

}  // namespace kelto::net::test
