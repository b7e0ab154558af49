/*
 * Converts signalling messages between wsMessage and JSON text.
 */
#include "core/ws_message.h"

#include "base/json.h"

namespace kelto::core {

// Candidate and Data are inserted as raw JSON, not quoted, so they must already hold valid JSON.
// The type is written even when empty.
std::string encodeWsMessage(const wsMessage& m) {
  std::string out;
  json::Writer w(out);
  w.beginObject()
      .field("type", m.Type)
      .fieldOmitEmpty("code", m.Code)
      .fieldOmitEmpty("sdp", m.SDP)
      .rawFieldOmitEmpty("candidate", m.Candidate)
      .rawFieldOmitEmpty("data", m.Data)
      .fieldOmitEmpty("error", m.Error)
      .endObject();
  return out;
}

Result<wsMessage> decodeWsMessage(std::string_view text) {
  auto doc = json::parseObject(text);
  if (!doc) return doc.error();
  wsMessage m;
  json::ObjectReader r(*doc);
  r.get("type", m.Type).get("code", m.Code).get("sdp", m.SDP).get("error", m.Error);
  r.raw("candidate", m.Candidate).raw("data", m.Data);
  // Reader errors are collected across the calls above and checked once; mediaGeneration is not
  // read and stays 0.
  if (!r.ok()) return makeError("invalid signalling message");
  return m;
}

}  // namespace kelto::core
