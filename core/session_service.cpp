/*
 * Builds the request that creates a session, reads the reply, and judges whether the WebSocket
 * address it names may be used. The functions keep no state and do no network I/O themselves.
 * Failures come back as error results.
 */
#include "core/session_service.h"

#include "base/json.h"
#include "base/utf8.h"

namespace kelto::core {

std::string createSessionBody(const std::string& os) {
  std::string out;
  json::Writer(out)
      .beginObject()
      .field("client_name", "Kelto Desk Desktop")
      .field("os", os)
      .endObject();
  return out;
}

std::string createSessionURL(std::string_view origin) {
  while (!origin.empty() && origin.back() == '/')
    origin.remove_suffix(1);
  return std::string(origin) + "/api/v1/sessions";
}

Result<createSessionResp> parseCreateSessionReply(int status, std::string_view body) {
  if (status < 200 || status > 299) {
    // The server's own text goes into the error, cut to 64 KiB before trimming so that a huge
    // reply cannot flood the message.
    const std::string_view text = utf8::trimSpace(body.substr(0, 64 * 1024));
    if (text.empty())
      return makeError("create session failed (status " + std::to_string(status) + ")");
    return makeError("create session failed (status " + std::to_string(status) +
                     "): " + std::string(text));
  }
  // One JSON value; anything after it is ignored.
  auto doc = json::parseFirst(body);
  if (!doc) return makeError("invalid server response");
  createSessionResp r;
  json::ObjectReader reader(*doc);
  reader.get("code", r.Code)
      .get("token", r.Token)
      .get("ui_token", r.UIToken)
      .get("ui_url", r.UIURL)
      .get("ws_url", r.WSURL)
      .visit("ice_servers", [&](const json::Doc& v) { return readIceServers(v, r.ICEServers); });
  if (!reader.ok()) return makeError("invalid server response");
  // Only these three are required; the UI fields and the ICE servers may stay empty.
  if (r.Code.empty() || r.Token.empty() || r.WSURL.empty()) {
    return makeError("invalid server response");
  }
  return r;
}

namespace {

bool hasScheme(std::string_view url, std::string_view scheme) {
  if (url.size() <= scheme.size() || url[scheme.size()] != ':') return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = url[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != scheme[i]) return false;
  }
  return true;
}

}  // namespace

bool signallingURLAllowed(std::string_view origin, std::string_view wsURL) {
  return hasScheme(wsURL, "wss") || (hasScheme(wsURL, "ws") && !hasScheme(origin, "https"));
}

}  // namespace kelto::core
