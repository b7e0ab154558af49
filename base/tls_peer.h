// What every TLS client of the product shares (HTTPS and WebSocket in net/, the TURN-over-TLS
// proxy in rtc/): the owners of OpenSSL's handles, and the check that the peer is the host we
// meant. Peer verification itself is on in every context we make (SSL_VERIFY_PEER against the
// system trust store); this adds the name the certificate must carry.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "base/result.h"

namespace kelto {

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};
using UniqueSslCtx = std::unique_ptr<SSL_CTX, SslCtxDeleter>;
using UniqueSsl = std::unique_ptr<SSL, SslDeleter>;

// Makes the handshake of `ssl` fail unless the peer's certificate names `host`: a numeric
// address (IPv4 or IPv6) must be among its IP addresses, any other host among its DNS names,
// where a wildcard stands for a whole label only. A name also goes out as SNI; an address does
// not (SNI carries names only).
Status requirePeerName(SSL* ssl, const std::string& host);

}  // namespace kelto
