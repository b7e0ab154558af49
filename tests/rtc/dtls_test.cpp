// Our DTLS client against an OpenSSL DTLS server over an in-memory link that can lose
// datagrams: the handshake is retransmitted, the server's certificate must match the expected
// fingerprint, and both ends derive the same SRTP keys.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/srtp.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <tuple>
#include <utility>

#include "rtc/transport/dtls_srtp_transport.h"

namespace kelto::rtc {
namespace {

// The two BIO pointers do not own anything: ssl takes them over in makeServer and frees them, so
// they are valid only as long as ssl is.
struct Server {
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx;
  std::unique_ptr<SSL, SslDeleter> ssl;
  BIO* in = nullptr;
  BIO* out = nullptr;
  Certificate cert;
  std::unique_ptr<EVP_PKEY, EvpPkeyDeleter> rsaKey;
  std::unique_ptr<X509, X509Deleter> rsaCert;
};

// How the test's server differs from a browser's: its own cipher list, an RSA certificate.
struct ServerOptions {
  // Null keeps OpenSSL's default cipher list.
  const char* ciphers = nullptr;
  bool rsa = false;
};

// A self-signed RSA certificate, for a server that could offer RSA key exchange.
std::pair<std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>, std::unique_ptr<X509, X509Deleter>>
rsaCertificate() {
  std::unique_ptr<EVP_PKEY, EvpPkeyDeleter> key(EVP_RSA_gen(2048));
  std::unique_ptr<X509, X509Deleter> cert(X509_new());
  X509* x = cert.get();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  // Valid from a minute ago until an hour ahead, so the certificate is already current when it is
  // used.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  // Subject and issuer are the same name and the key signs its own certificate. Signing comes last
  // because the signature covers the fields set before it.
  X509_set_issuer_name(x, name);
  X509_sign(x, key.get(), EVP_sha256());
  return {std::move(key), std::move(cert)};
}

// Builds the server on memory BIOs: toServer() writes the client's datagrams to `in` and collects
// the answers from `out`. The context is set up completely before SSL_new, because the SSL object
// takes over its settings at that moment.
Server makeServer(Certificate cert, ServerOptions options) {
  Server s{nullptr, nullptr, nullptr, nullptr, std::move(cert), nullptr, nullptr};
  s.ctx.reset(SSL_CTX_new(DTLS_server_method()));
  if (options.rsa) {
    std::tie(s.rsaKey, s.rsaCert) = rsaCertificate();
    SSL_CTX_use_certificate(s.ctx.get(), s.rsaCert.get());
    SSL_CTX_use_PrivateKey(s.ctx.get(), s.rsaKey.get());
  } else {
    SSL_CTX_use_certificate(s.ctx.get(), s.cert.x509());
    SSL_CTX_use_PrivateKey(s.ctx.get(), s.cert.key());
  }
  if (options.ciphers != nullptr) SSL_CTX_set_cipher_list(s.ctx.get(), options.ciphers);
  // A client that sends no certificate is refused, but the callback accepts whichever one is sent.
  // Only the client's check of the server is under test.
  SSL_CTX_set_verify(s.ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     [](int, X509_STORE_CTX*) { return 1; });
  SSL_CTX_set_tlsext_use_srtp(s.ctx.get(), "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80");
  // A memory BIO has no path whose MTU could be asked for, so the query is turned off and 1200 is
  // set by hand below.
  SSL_CTX_set_options(s.ctx.get(), SSL_OP_NO_QUERY_MTU);
  s.ssl.reset(SSL_new(s.ctx.get()));
  s.in = BIO_new(BIO_s_mem());
  s.out = BIO_new(BIO_s_mem());
  // An empty input then reads as "try again later". With a return of 0 OpenSSL would take it for
  // the end of the connection and give up the handshake.
  BIO_set_mem_eof_return(s.in, -1);
  SSL_set_bio(s.ssl.get(), s.in, s.out);
  SSL_set_mtu(s.ssl.get(), 1200);
  SSL_set_accept_state(s.ssl.get());
  return s;
}

struct Link {
  std::mutex mu;
  std::condition_variable cv;
  int dropClientDatagrams = 0;
  int dropped = 0;
  int sentByClient = 0;
  bool connected = false;
  std::string failure;
  std::vector<std::vector<std::byte>> mediaAtServer;
  // The first record type of each DTLS datagram the client sent once connected.
  std::vector<unsigned> recordsAfterHandshake;
  std::vector<std::string> readAtServer;

  template <class Pred>
  bool waitFor(Pred pred, std::chrono::seconds limit = std::chrono::seconds(10)) {
    // The predicate runs with mu held, so callers read the fields without locking and must not
    // lock mu inside it. A false result means that the limit passed.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, pred);
  }
};

class DtlsLink : public ::testing::Test {
 protected:
  // Runs the whole exchange on the network thread. `expected` is what the client checks the
  // server's certificate against.
  void start(int dropFirst, bool wrongFingerprint, ServerOptions options = {}) {
    thread = NetworkThread::acquire();
    auto serverCert = Certificate::generate();
    auto clientCert = Certificate::generate();
    ASSERT_TRUE(serverCert.ok() && clientCert.ok());
    std::string fp = serverCert->fingerprintLine().substr(8);
    if (options.rsa) {
      thread->invoke([&] { server = makeServer(std::move(*serverCert), options); });
      auto rsaFp = certificateFingerprint(server.rsaCert.get(), "sha-256");
      ASSERT_TRUE(rsaFp.ok());
      fp = *rsaFp;
    }
    if (wrongFingerprint) fp[0] = fp[0] == 'A' ? 'B' : 'A';
    link.dropClientDatagrams = dropFirst;
    thread->invoke([&] {
      if (!options.rsa) server = makeServer(std::move(*serverCert), options);
      DtlsTransport::Hooks hooks;
      hooks.state = [this](TransportState state, const std::string& reason) {
        std::lock_guard lock(link.mu);
        if (state == TransportState::Connected) link.connected = true;
        if (state == TransportState::Failed) link.failure = reason;
        link.cv.notify_all();
      };
      auto c = DtlsSrtpTransport::create(
          *thread, *clientCert, {"sha-256", fp},
          [this](std::span<const std::byte> d) { return toServer(d); }, std::move(hooks), {},
          {SrtpProfile::AeadAes128Gcm, SrtpProfile::Aes128CmSha1_80});
      ASSERT_TRUE(c.ok());
      client = std::move(*c);
      client->useMediaSender(media, [this](std::span<const std::byte> d) { return toServer(d); });
      client->start();
    });
  }

  void TearDown() override {
    // The thread is still null if the test never got as far as start(). The client and the
    // server's SSL are used on the network thread, so they are destroyed there too.
    if (thread) {
      thread->invoke([&] {
        client.reset();
        server = Server{};
      });
    }
  }

  // The server side of the link, on the network thread.
  Status toServer(std::span<const std::byte> d) {
    {
      std::lock_guard lock(link.mu);
      ++link.sentByClient;
      if (link.dropped < link.dropClientDatagrams) {
        ++link.dropped;
        return {};
      }
    }
    auto first = std::to_integer<unsigned>(d[0]);
    if (first >= 128 && first <= 191) {
      std::lock_guard lock(link.mu);
      link.mediaAtServer.emplace_back(d.begin(), d.end());
      link.cv.notify_all();
      return {};
    }
    {
      std::lock_guard lock(link.mu);
      if (link.connected) link.recordsAfterHandshake.push_back(first);
    }
    BIO_write(server.in, d.data(), static_cast<int>(d.size()));
    ERR_clear_error();
    if (!SSL_is_init_finished(server.ssl.get())) SSL_do_handshake(server.ssl.get());
    char buf[2048];
    for (int n; SSL_is_init_finished(server.ssl.get()) &&
                (n = SSL_read(server.ssl.get(), buf, sizeof buf)) > 0;) {
      std::lock_guard lock(link.mu);
      link.readAtServer.emplace_back(buf, static_cast<std::size_t>(n));
      link.cv.notify_all();
    }
    flushServer();
    return {};
  }

  // Hands what the server wrote to the client (network thread).
  void flushServer() {
    std::vector<std::byte> pending(static_cast<std::size_t>(BIO_ctrl_pending(server.out)));
    if (!pending.empty()) {
      BIO_read(server.out, pending.data(), static_cast<int>(pending.size()));
      thread->post([this, p = std::move(pending)] {
        if (client) client->incoming(p);
      });
    }
  }

  std::shared_ptr<NetworkThread> thread;
  Server server;
  std::unique_ptr<DtlsSrtpTransport> client;
  // Sends the client's media once its keys exist, as a connection does.
  std::shared_ptr<MediaSender> media = std::make_shared<MediaSender>();
  Link link;
};

TEST_F(DtlsLink, HandshakeSurvivesLostDatagramsAndAgreesOnSrtpKeys) {
  start(/*dropFirst=*/2, /*wrongFingerprint=*/false);
  ASSERT_TRUE(link.waitFor([&] { return link.connected || !link.failure.empty(); }))
      << "no handshake";
  ASSERT_TRUE(link.connected) << link.failure;
  {
    std::lock_guard lock(link.mu);
    EXPECT_EQ(link.dropped, 2);
    EXPECT_GT(link.sentByClient, 2) << "the ClientHello was sent again";
  }
  // The server's view of the keys reads what our client protects.
  auto profile = thread->invoke([&] { return client->srtpProfile(); });
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(*profile, SrtpProfile::AeadAes128Gcm) << "our preference, as the server allows both";
  std::vector<std::uint8_t> material(SrtpSession::keyingMaterialSize(*profile));
  thread->invoke([&] {
    // The label has 19 characters, counted without the terminating zero, and the export uses no
    // context. Both ends must agree on this, or they derive different keys.
    ASSERT_EQ(SSL_export_keying_material(server.ssl.get(), material.data(), material.size(),
                                         "EXTRACTOR-dtls_srtp", 19, nullptr, 0, 0),
              1);
  });
  // The exported block holds keys for both directions. The server role selects the client's
  // sending keys for unprotecting.
  auto serverSrtp = SrtpSession::create(*profile, material, /*dtlsClient=*/false);
  ASSERT_TRUE(serverSrtp.ok());

  // A 12-byte RTP header and 50 bytes of payload. 0x80 is version 2 without padding, extension or
  // extra sources, 96 is a dynamic payload type, and the SSRC ends in 1.
  std::vector<std::byte> rtp(12 + 50, std::byte{0x42});
  rtp[0] = std::byte{0x80};
  rtp[1] = std::byte{96};
  rtp[11] = std::byte{1};
  const auto plain = rtp;
  ASSERT_TRUE(thread->invoke([&] { return media->send(rtp, false); }).ok());
  ASSERT_TRUE(link.waitFor([&] { return !link.mediaAtServer.empty(); }));
  auto received = link.mediaAtServer.front();
  auto n = (*serverSrtp)->unprotectRtp(received);
  ASSERT_TRUE(n.ok());
  // Unprotecting works in place and returns the shorter length: the 16-byte GCM tag goes, so 78
  // bytes become the 62 that were sent.
  received.resize(*n);
  EXPECT_EQ(received, plain);
}

TEST_F(DtlsLink, WrongFingerprintFailsTheHandshake) {
  start(/*dropFirst=*/0, /*wrongFingerprint=*/true);
  ASSERT_TRUE(link.waitFor([&] { return link.connected || !link.failure.empty(); }));
  EXPECT_FALSE(link.connected);
  EXPECT_EQ(link.failure, "dtls peer certificate does not match the fingerprint");
  EXPECT_FALSE(
      thread->invoke([&] { return media->send(std::span<const std::byte>(), false); }).ok());
}

// A peer with an RSA certificate could pick RSA key exchange, which has no forward secrecy,
// from what a client offers. We offer ECDHE suites only: such a server finds nothing to pick,
// while the same server with an ECDHE suite connects.
TEST_F(DtlsLink, OnlyForwardSecretSuitesAreOffered) {
  // Both names are suites with RSA key exchange. Only the missing connection is checked, not the
  // wording of the failure.
  start(0, false, {.ciphers = "AES128-GCM-SHA256:AES256-SHA", .rsa = true});
  ASSERT_TRUE(link.waitFor([&] { return link.connected || !link.failure.empty(); }));
  EXPECT_FALSE(link.connected);
}

TEST_F(DtlsLink, AnRsaServerWithAnEcdheSuiteConnects) {
  // The counterpart of the test above: the certificate type is the same and only the suite
  // differs, so the refusal there comes from the suites and not from RSA as such.
  start(0, false, {.ciphers = "ECDHE-RSA-AES128-GCM-SHA256", .rsa = true});
  ASSERT_TRUE(link.waitFor([&] { return link.connected || !link.failure.empty(); }));
  EXPECT_TRUE(link.connected) << link.failure;
}

}  // namespace
}  // namespace kelto::rtc

namespace kelto::rtc {
namespace {

// Renegotiation would run a second handshake inside the session, with keys and a certificate
// the fingerprint check never saw. The server here asks for one (a HelloRequest): our client
// answers with a no_renegotiation alert and never sends a second ClientHello; the server, which
// insists, ends the session with a fatal alert, and our side reports the connection failed.
// What the client wrote before the request was read in full.
TEST_F(DtlsLink, ARenegotiationRequestIsRefused) {
  start(0, false);
  ASSERT_TRUE(link.waitFor([&] { return link.connected || !link.failure.empty(); }));
  ASSERT_TRUE(link.connected) << link.failure;
  const std::string hello = "before";
  ASSERT_TRUE(thread->invoke([&] { return client->send(std::as_bytes(std::span(hello))); }).ok());
  ASSERT_TRUE(link.waitFor([&] { return !link.readAtServer.empty(); }));

  thread->invoke([&] {
    ASSERT_EQ(SSL_renegotiate(server.ssl.get()), 1);
    ERR_clear_error();
    (void)SSL_do_handshake(server.ssl.get());  // writes the HelloRequest
    flushServer();
  });
  ASSERT_TRUE(link.waitFor([&] { return !link.failure.empty(); })) << "the session went on";
  std::lock_guard lock(link.mu);
  EXPECT_EQ(link.readAtServer, std::vector<std::string>{hello});
  constexpr unsigned kAlert = 21, kHandshake = 22;
  EXPECT_NE(std::find(link.recordsAfterHandshake.begin(), link.recordsAfterHandshake.end(), kAlert),
            link.recordsAfterHandshake.end())
      << "no alert answered the request";
  EXPECT_EQ(
      std::find(link.recordsAfterHandshake.begin(), link.recordsAfterHandshake.end(), kHandshake),
      link.recordsAfterHandshake.end())
      << "the client started a second handshake";
  EXPECT_EQ(link.failure, "dtls connection failed");
}

}  // namespace
}  // namespace kelto::rtc
