// DTLS 1.2 over ICE (OpenSSL 3), in the role the descriptions' setup lines leave us: the
// client when we answer an offer with setup:actpass or passive, the server when we answer one
// with setup:active, and as the answer to our own offer says.
//
// Each datagram OpenSSL writes goes down as one ICE packet through a small BIO of our own; the
// handshake is retransmitted on OpenSSL's timer. The peer's certificate must match the
// fingerprint of its description, or the handshake fails: an unchecked peer is never accepted.
// A layer of the stack (rtc/transport/transport.h): records go up through the received hook, and
// the state hook reports the handshake (Connecting), its success (Connected), its failure (Failed,
// with the reason) and the peer's close_notify (Closed). Lives on the network thread: every
// method is called there and every hook runs there.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"
#include "base/tls_peer.h"
#include "rtc/transport/certificate.h"
#include "rtc/transport/transport.h"

namespace kelto::rtc {

struct BioMethodDeleter {
  void operator()(BIO_METHOD* m) const { BIO_meth_free(m); }
};

class DtlsTransport : public Transport<std::span<const std::byte>> {
 protected:
  // Lets create() use make_unique while nothing else constructs one.
  struct Private {
    explicit Private() = default;
  };

 public:
  struct Fingerprint {
    std::string algorithm;  // e.g. "sha-256"
    std::string hex;        // upper case with colons
  };

  static Result<std::unique_ptr<DtlsTransport>> create(NetworkThread& thread,
                                                       const Certificate& cert,
                                                       Fingerprint expected, Down down,
                                                       Hooks hooks);
  DtlsTransport(Private, NetworkThread& thread, Fingerprint expected, Down down, Hooks hooks);
  ~DtlsTransport() override;

  enum class Role { Client, Server };
  // Client unless changed before start().
  void setRole(Role role);
  Role role() const { return role_; }

  // Starts the handshake (ICE has a working pair). The server then waits for the ClientHello,
  // which may also arrive first and start it.
  void start();
  // One datagram from ICE whose first byte says DTLS (20..63).
  void incoming(std::span<const std::byte> datagram) override;
  // Application data, one record.
  Status send(std::span<const std::byte> data);
  // Sends close_notify; no hook runs afterwards.
  void close();

  static constexpr std::size_t kMtu = 1200;
  static constexpr std::chrono::seconds kHandshakeTimeout{30};

 protected:
  Status init(const Certificate& cert, const char* srtpProfiles);
  // Runs once the handshake succeeded, before Connected is reported; an error fails it.
  virtual Status afterHandshake() { return {}; }
  SSL* ssl() const { return ssl_.get(); }

 private:
  void continueHandshake();
  void readRecords();
  void armTimer();
  void fail(const std::string& reason);
  // Whether the peer's leaf certificate matches the expected fingerprint.
  bool matchesFingerprint(X509* cert) const;
  // Trampolines of OpenSSL's callbacks: the BIO's data and the session's app data are `this`.
  static int bioWrite(BIO* bio, const char* data, int len);
  static long bioCtrl(BIO* bio, int cmd, long num, void* ptr);
  static int verify(int preverified, X509_STORE_CTX* store);

  Fingerprint expected_;
  UniqueSslCtx ctx_;
  std::unique_ptr<BIO_METHOD, BioMethodDeleter> method_;
  UniqueSsl ssl_;
  BIO* in_ = nullptr;  // owned by ssl_
  Role role_ = Role::Client;
  bool fingerprintMismatch_ = false;
  NetworkThread::Timer retransmit_;
  NetworkThread::Timer deadline_;
  std::array<std::byte, 16384 + 64> buffer_{};
};

}  // namespace kelto::rtc
