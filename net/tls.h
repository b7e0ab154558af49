// TLS client settings: the system trust store (OpenSSL's default paths, which honour
// SSL_CERT_FILE and SSL_CERT_DIR), peer verification always on, SNI and host name checks.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <string>

#include "base/result.h"

namespace kelto::net {

Result<std::shared_ptr<boost::asio::ssl::context>> makeTlsContext();

// Sets SNI (for names, not addresses) and the expected name or address of the peer.
Status configureTlsPeer(SSL* ssl, const std::string& host);

// Text of a failed handshake, with the certificate verification reason when there is one.
std::string tlsFailureText(SSL* ssl, const boost::system::error_code& ec);

}  // namespace kelto::net
