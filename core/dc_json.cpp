/*
 * Converts dcJSON records to compact JSON and back. Encoding leaves out zero numbers and empty
 * strings, and decoding starts from a default record, so an omitted field comes back with the same
 * value.
 */
#include "core/dc_json.h"

#include "base/json.h"

namespace kelto::core {

namespace {

void intField(json::Writer& w, std::string_view key, std::int64_t v) {
  if (v != 0) w.field(key, v);
}

}  // namespace

// A record with Type "key", Event "down" and VK 65 becomes {"type":"key","event":"down","vk":65}.
void appendDC(std::string& out, const dcJSON& m) {
  json::Writer w(out);
  w.beginObject();
  w.field("type", m.Type);
  w.fieldOmitEmpty("event", m.Event);
  intField(w, "x", m.X);
  intField(w, "y", m.Y);
  intField(w, "dx", m.DX);
  intField(w, "dy", m.DY);
  intField(w, "button", m.Button);
  // Data already holds JSON text, so it is written raw; a normal string field would quote it.
  w.rawFieldOmitEmpty("data", m.Data);
  intField(w, "w", m.W);
  intField(w, "h", m.H);
  w.fieldOmitEmpty("text", m.Text);
  intField(w, "vk", m.VK);
  w.endObject();
}

std::string encodeDC(const dcJSON& m) {
  std::string out;
  out.reserve(64 + m.Data.size() + m.Text.size());
  appendDC(out, m);
  return out;
}

Result<dcJSON> decodeDC(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return makeError("invalid control message");
  dcJSON m;
  json::ObjectReader r(*doc);
  r.get("type", m.Type)
      .get("event", m.Event)
      .get("x", m.X)
      .get("y", m.Y)
      .get("dx", m.DX)
      .get("dy", m.DY)
      .get("button", m.Button)
      .raw("data", m.Data)
      .get("w", m.W)
      .get("h", m.H)
      .get("text", m.Text)
      .get("vk", m.VK);
  // The reader is checked once after the whole chain, so a partly filled record is never returned.
  if (!r.ok()) return makeError("invalid control message");
  return m;
}

}  // namespace kelto::core
