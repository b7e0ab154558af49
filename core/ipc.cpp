/*
 * Turns the UI shell's JSON lines into records and records back into text. Decoders parse the
 * object first and then read its fields, so malformed JSON and wrongly shaped fields give
 * different errors. Nested JSON passes through as raw text in both directions.
 */
#include "core/ipc.h"

#include "base/host_identity.h"

namespace kelto::core {

Result<ipcCmd> decodeIpcCmd(std::string_view line) {
  auto doc = json::parseObject(line);
  if (!doc) return doc.error();
  ipcCmd c;
  json::ObjectReader r(*doc);
  r.get("type", c.Type).get("id", c.ID).get("method", c.Method).raw("params", c.Params);
  // A parse failure keeps the parser's own error; a field that does not fit gets this fixed text.
  if (!r.ok()) return makeError("invalid command");
  return c;
}

std::string encodeIpcResp(const ipcResp& r) {
  std::string out;
  json::Writer w(out);
  w.beginObject().field("type", "resp").field("id", r.ID).field("ok", r.OK);
  w.fieldOmitEmpty("error", r.Error);
  // Data is already JSON, so it goes in unquoted.
  if (r.Data) w.rawField("data", *r.Data);
  w.endObject();
  return out;
}

// Writes into the caller's writer, so a snapshot can also stand inside a larger document. Only
// approval and tech can be missing; approval_id is written even when it is 0.
void writeSnapshot(json::Writer& w, const ipcSnapshot& s) {
  w.beginObject()
      .field("protocol", s.protocol)
      .field("version", s.version)
      .field("code", s.code)
      .field("status", s.status)
      .field("server", s.server)
      .field("auto_approve", s.autoApprove)
      .field("session_active", s.sessionActive)
      .field("approval_pending", s.approvalPending)
      .field("approval_id", s.approvalID)
      .rawFieldOmitEmpty("approval", s.approval)
      .rawFieldOmitEmpty("tech", s.tech)
      .field("elevated", s.elevated)
      .endObject();
}

std::string encodeSnapshot(const ipcSnapshot& s) {
  std::string out;
  json::Writer w(out);
  writeSnapshot(w, s);
  return out;
}

std::string encodeEvent(std::string_view kind, std::string_view text) {
  std::string out;
  // The fixed text around both values takes 36 bytes, so 40 covers it; escaped characters can
  // still make the string grow.
  out.reserve(kind.size() + text.size() + 40);
  json::Writer(out)
      .beginObject()
      .field("kind", kind)
      .field("text", text)
      .field("type", "event")
      .endObject();
  return out;
}

Result<bridgeReply> decodeBridgeReply(std::string_view params) {
  auto doc = json::parseObject(params);
  if (!doc) return doc.error();
  bridgeReply b;
  json::ObjectReader r(*doc);
  r.get("id", b.ID).get("ok", b.OK).raw("data", b.Data).get("error", b.Error);
  // A reply whose "ok" is false still decodes successfully: the refusal is in b.OK and b.Error,
  // and only a malformed reply is an error here.
  if (!r.ok()) return makeError("invalid reply");
  return b;
}

std::string platformCapabilities() {
  const hostIdentity& host = thisHost();
  json::Object caps{
      {"auto_update", false}, {"capture", true}, {"clipboard", true}, {"files", true},
      {"input", true},        {"os", host.os},   {"privacy", false},
  };
  // A system that asks the user for nothing names no permission.
  if (!host.inputPermission.empty()) caps["input_permission"] = host.inputPermission;
  if (!host.screenPermission.empty()) caps["screen_permission"] = host.screenPermission;
  return json::encode(caps);
}

}  // namespace kelto::core
