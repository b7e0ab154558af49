#include "rtc/transport/dtls_transport.h"

#include <openssl/err.h>

#include "base/c_callback.h"

namespace kelto::rtc {

DtlsTransport::DtlsTransport(Private, NetworkThread& thread, Fingerprint expected, Down down,
                             Hooks hooks)
    : Transport(thread, std::move(down), std::move(hooks)), expected_(std::move(expected)) {}

DtlsTransport::~DtlsTransport() {
  close();
}

Result<std::unique_ptr<DtlsTransport>> DtlsTransport::create(NetworkThread& thread,
                                                             const Certificate& cert,
                                                             Fingerprint expected, Down down,
                                                             Hooks hooks) {
  auto t = std::make_unique<DtlsTransport>(Private{}, thread, std::move(expected), std::move(down),
                                           std::move(hooks));
  if (auto s = t->init(cert, nullptr); !s) return s.error();
  return t;
}

Status DtlsTransport::init(const Certificate& cert, const char* srtpProfiles) {
  ctx_.reset(SSL_CTX_new(DTLS_method()));
  if (!ctx_) return makeError("cannot create dtls context");
  SSL_CTX* ctx = ctx_.get();
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  // No renegotiation, whichever side asks: a peer's HelloRequest is answered with a
  // no_renegotiation alert and its ClientHello on an open session is refused, so the keys,
  // the certificate checked against the fingerprint and the SRTP keys stay those of the first
  // handshake. (OpenSSL 3 already refuses a client's renegotiation unless
  // SSL_OP_ALLOW_CLIENT_RENEGOTIATION is set; this also covers the one the server starts.)
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_read_ahead(ctx, 1);
  if (SSL_CTX_use_certificate(ctx, cert.x509()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, cert.key()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return makeError("cannot use dtls certificate");
  }
  // Forward-secret suites only: a peer cannot pick a key exchange whose recording a later leak
  // of its key would open.
  if (SSL_CTX_set_cipher_list(ctx, "ECDHE:!aNULL:!eNULL:!LOW:!EXP:!RC4:!MD5:!3DES:@STRENGTH") !=
      1) {
    return makeError("cannot set dtls ciphers");
  }
  // The peer's self-signed certificate is accepted only when it matches the fingerprint; as
  // the server we ask the client for one and fail without it.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     &DtlsTransport::verify);
  if (srtpProfiles != nullptr && SSL_CTX_set_tlsext_use_srtp(ctx, srtpProfiles) != 0) {
    return makeError("cannot set srtp profiles");
  }

  method_.reset(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kelto dtls datagram"));
  if (!method_) return makeError("cannot create dtls bio");
  BIO_meth_set_write(method_.get(), &DtlsTransport::bioWrite);
  BIO_meth_set_ctrl(method_.get(), &DtlsTransport::bioCtrl);

  ssl_.reset(SSL_new(ctx));
  if (!ssl_) return makeError("cannot create dtls session");
  SSL_set_app_data(ssl_.get(), this);
  BIO* out = BIO_new(method_.get());
  in_ = BIO_new(BIO_s_mem());
  if (out == nullptr || in_ == nullptr) {
    BIO_free(out);
    BIO_free(in_);
    in_ = nullptr;
    return makeError("cannot create dtls bio");
  }
  BIO_set_data(out, this);
  BIO_set_init(out, 1);
  BIO_set_mem_eof_return(in_, -1);
  SSL_set_bio(ssl_.get(), in_, out);  // the session owns both
  SSL_set_connect_state(ssl_.get());
  SSL_set_mtu(ssl_.get(), kMtu);
  DTLS_set_link_mtu(ssl_.get(), kMtu);
  return {};
}

void DtlsTransport::setRole(Role role) {
  if (state() != TransportState::Idle || !ssl_) return;  // too late: the handshake has begun
  role_ = role;
  if (role == Role::Server) {
    SSL_set_accept_state(ssl_.get());
  } else {
    SSL_set_connect_state(ssl_.get());
  }
}

void DtlsTransport::start() {
  if (state() != TransportState::Idle) return;  // started already, or finished
  moveTo(TransportState::Connecting);
  if (state() != TransportState::Connecting) return;  // the state hook closed us
  deadline_ = thread().startTimer(kHandshakeTimeout, [this] {
    if (state() == TransportState::Connecting) fail("dtls handshake timed out");
  });
  continueHandshake();
}

void DtlsTransport::incoming(std::span<const std::byte> datagram) {
  if (finished() || datagram.empty()) return;
  ERR_clear_error();
  // A datagram the memory BIO cannot take is lost like one lost in the network.
  if (BIO_write(in_, datagram.data(), static_cast<int>(datagram.size())) <= 0) return;
  if (state() == TransportState::Connecting) {
    continueHandshake();
  } else if (state() == TransportState::Idle) {
    if (role_ == Role::Server) {
      // The client's ClientHello may come before our own ICE reports a working pair.
      start();
      return;
    }
    // The peer's first flight cannot come before our ClientHello; drop what is early.
    (void)BIO_reset(in_);
    return;
  }
  if (connected()) readRecords();
}

void DtlsTransport::continueHandshake() {
  ERR_clear_error();
  int r = SSL_do_handshake(ssl_.get());
  if (r == 1) {
    retransmit_.cancel();
    deadline_.cancel();
    // The verify callback already checked the leaf; check the final peer certificate again.
    if (!matchesFingerprint(SSL_get0_peer_certificate(ssl_.get()))) {
      fail("dtls peer certificate does not match the fingerprint");
      return;
    }
    if (auto s = afterHandshake(); !s) {
      fail(s.error().message);
      return;
    }
    moveTo(TransportState::Connected);
    return;
  }
  int err = SSL_get_error(ssl_.get(), r);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    armTimer();
    return;
  }
  fail(fingerprintMismatch_ ? "dtls peer certificate does not match the fingerprint"
                            : "dtls handshake failed");
}

void DtlsTransport::readRecords() {
  while (connected()) {
    ERR_clear_error();
    int n = SSL_read(ssl_.get(), buffer_.data(), static_cast<int>(buffer_.size()));
    if (n > 0) {
      deliver(std::span(buffer_.data(), static_cast<std::size_t>(n)));
      continue;
    }
    int err = SSL_get_error(ssl_.get(), n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
    if (err == SSL_ERROR_ZERO_RETURN) {
      moveTo(TransportState::Closed, "the peer closed dtls");
      return;
    }
    fail("dtls connection failed");
    return;
  }
}

Status DtlsTransport::send(std::span<const std::byte> data) {
  if (!connected()) return makeError("dtls not connected");
  ERR_clear_error();
  int n = SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()));
  if (n != static_cast<int>(data.size())) return makeError("dtls send failed");
  return {};
}

void DtlsTransport::close() {
  retransmit_.cancel();
  deadline_.cancel();
  if (connected() && ssl_) {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
  }
  stopSilently();
}

void DtlsTransport::armTimer() {
  timeval tv{};
  if (DTLSv1_get_timeout(ssl_.get(), &tv) != 1) {
    retransmit_.cancel();
    return;
  }
  auto ms = std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
  retransmit_ = thread().startTimer(ms, [this] {
    if (state() != TransportState::Connecting) return;
    ERR_clear_error();
    if (DTLSv1_handle_timeout(ssl_.get()) < 0) {
      fail("dtls handshake failed");
      return;
    }
    armTimer();
  });
}

void DtlsTransport::fail(const std::string& reason) {
  if (finished()) return;
  retransmit_.cancel();
  deadline_.cancel();
  moveTo(TransportState::Failed, reason);
}

bool DtlsTransport::matchesFingerprint(X509* cert) const {
  if (cert == nullptr) return false;
  auto fp = certificateFingerprint(cert, expected_.algorithm);
  return fp && *fp == expected_.hex;
}

int DtlsTransport::bioWrite(BIO* bio, const char* data, int len) {
  auto* t = static_cast<DtlsTransport*>(BIO_get_data(bio));
  if (len <= 0) return 0;
  // A datagram lost on the way (refused below, or an exception) is the same as one lost in the
  // network: DTLS retransmits.
  guardCallback([&] {
    if (t != nullptr) {
      (void)t->sendDown(std::span(reinterpret_cast<const std::byte*>(data), std::size_t(len)));
    }
  });
  return len;
}

long DtlsTransport::bioCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
      return static_cast<long>(kMtu);
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
      return 0;
    default:
      return 0;
  }
}

int DtlsTransport::verify(int, X509_STORE_CTX* store) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* t = ssl != nullptr ? static_cast<DtlsTransport*>(SSL_get_app_data(ssl)) : nullptr;
  if (t == nullptr) return 0;
  // Only the leaf matters: it is what the fingerprint names.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  if (guardCallback(
          false, [&] { return t->matchesFingerprint(X509_STORE_CTX_get_current_cert(store)); })) {
    return 1;
  }
  t->fingerprintMismatch_ = true;
  return 0;
}

}  // namespace kelto::rtc
