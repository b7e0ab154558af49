/*
 * Ties a TLS connection to its intended host by writing the name or address into the connection's
 * own verification parameters, so it must run before the handshake.
 */
#include "base/tls_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/x509v3.h>

namespace kelto {
namespace {

// Only bare, full forms count: "::1" is an address, while "[::1]" and "127.1" are names.
bool isNumericAddress(const std::string& host) {
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

}  // namespace

Status requirePeerName(SSL* ssl, const std::string& host) {
  // OpenSSL skips the name check when given an empty name, so that is an error here.
  if (ssl == nullptr || host.empty()) return makeError("no peer name to verify");
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (isNumericAddress(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      return makeError("cannot set the address to verify");
    }
    return {};
  }
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
    return makeError("cannot set the name to verify");
  }
  // A server with several certificates picks one by this name.
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    return makeError("cannot set the server name");
  }
  return {};
}

}  // namespace kelto
