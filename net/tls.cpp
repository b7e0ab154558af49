/*
 * Prepares TLS clients that verify their peer. makeTlsContext() builds the shareable context with
 * the default trust store, and configureTlsPeer() binds one connection to a host name or address
 * before its handshake. After a failed handshake, tlsFailureText() adds the certificate check's
 * reason.
 */
#include "net/tls.h"

#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

namespace kelto::net {

namespace ssl = boost::asio::ssl;

Result<std::shared_ptr<ssl::context>> makeTlsContext() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return makeError("tls: trust store: " + ec.message());
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return makeError("tls: " + ec.message());
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  return ctx;
}

Status configureTlsPeer(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  const bool isAddress = !ec;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // A wildcard must fill a whole label: "*.example.com" is accepted, "w*.example.com" is not.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int ok = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                           : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (ok != 1) return makeError("tls: invalid peer name");
  // The server name extension carries DNS names only, so it is left out for an IP address.
  if (!isAddress && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    return makeError("tls: invalid server name");
  }
  return {};
}

std::string tlsFailureText(SSL* ssl, const boost::system::error_code& ec) {
  std::string text = ec.message();
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    text += " (";
    text += X509_verify_cert_error_string(verify);
    text += ")";
  }
  return text;
}

}  // namespace kelto::net
