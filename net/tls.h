// TLS client settings: the system trust store (OpenSSL's default paths, which honour
// SSL_CERT_FILE and SSL_CERT_DIR) and peer verification always on. SNI and the host name
// check are base's requirePeerName (base/tls_peer.h), shared with the TURN proxy.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <string>

#include "base/result.h"
#include "base/tls_peer.h"

namespace kelto::net {

Result<std::shared_ptr<boost::asio::ssl::context>> makeTlsContext();

// Text of a failed handshake, with the certificate verification reason when there is one.
std::string tlsFailureText(SSL* ssl, const boost::system::error_code& ec);

}  // namespace kelto::net
