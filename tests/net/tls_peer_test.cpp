// The peer-name check every TLS client shares (base/tls_peer.h), over real handshakes in
// memory: the client context is the product's (net::makeTlsContext), the server's certificate
// one of the test authority's.
#include "base/tls_peer.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <optional>
#include <string>

#include "net/tls.h"
#include "test_pki.h"

namespace kelto::net {
namespace {

using test::TestPki;

struct Handshake {
  bool accepted = false;
  std::optional<std::string> serverName;  // the SNI the server saw
};

// Runs a handshake between a client that requires `host` and a server with `cert`.
Handshake handshake(const test::CertAndKey& cert, const std::string& host) {
  auto clientCtx = makeTlsContext();
  EXPECT_TRUE(clientCtx.ok());
  auto serverCtx = TestPki::serverContext(cert);
  UniqueSsl client(SSL_new((*clientCtx)->native_handle()));
  UniqueSsl server(SSL_new(serverCtx.native_handle()));
  BIO* toServer = nullptr;
  BIO* toClient = nullptr;
  EXPECT_EQ(BIO_new_bio_pair(&toServer, 0, &toClient, 0), 1);
  SSL_set_bio(client.get(), toServer, toServer);
  SSL_set_bio(server.get(), toClient, toClient);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());
  EXPECT_TRUE(requirePeerName(client.get(), host).ok());

  bool clientDone = false;
  bool serverDone = false;
  bool failed = false;
  for (int round = 0; round < 20 && !failed && !(clientDone && serverDone); ++round) {
    for (auto [ssl, done] : {std::pair{client.get(), &clientDone}, {server.get(), &serverDone}}) {
      if (*done || failed) continue;
      ERR_clear_error();
      const int r = SSL_do_handshake(ssl);
      if (r == 1) {
        *done = true;
        continue;
      }
      const int err = SSL_get_error(ssl, r);
      failed = err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE;
    }
  }
  Handshake result;
  result.accepted =
      !failed && clientDone && serverDone && SSL_get_verify_result(client.get()) == X509_V_OK;
  // The server has read the ClientHello whether or not the client then accepts its certificate.
  if (const char* name = SSL_get_servername(server.get(), TLSEXT_NAMETYPE_host_name))
    result.serverName = name;
  return result;
}

TEST(TlsPeerName, OnlyTheNamesOfTheCertificateAreAcceptedAndOnlyNamesGoOutAsSni) {
  const auto& pki = TestPki::instance();
  struct Case {
    std::string host;
    const test::CertAndKey& cert;
    bool accepted;
    std::optional<std::string> sni;
  };
  const Case cases[] = {
      {"localhost", pki.trustedServer(), true, "localhost"},
      {"signal.test", pki.trustedServer(), true, "signal.test"},
      // A name the certificate does not carry.
      {"other.test", pki.trustedServer(), false, "other.test"},
      {"localhost", pki.otherNameServer(), false, "localhost"},
      // An address is checked against the certificate's addresses (it has none), never its
      // names, and is not sent as SNI.
      {"127.0.0.1", pki.trustedServer(), false, std::nullopt},
      {"::1", pki.trustedServer(), false, std::nullopt},
      // A trusted name from an untrusted authority.
      {"localhost", pki.untrustedServer(), false, "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const Handshake h = handshake(c.cert, c.host);
    EXPECT_EQ(h.accepted, c.accepted);
    EXPECT_EQ(h.serverName, c.sni);
  }
}

TEST(TlsPeerName, NoHostIsAnError) {
  auto ctx = makeTlsContext();
  ASSERT_TRUE(ctx.ok());
  UniqueSsl ssl(SSL_new((*ctx)->native_handle()));
  EXPECT_FALSE(requirePeerName(ssl.get(), "").ok());
}

}  // namespace
}  // namespace kelto::net
