#include "core/dispatcher.h"

#include <string_view>

#include "base/json.h"
#include "base/utf8.h"

namespace kelto::core {
namespace {

constexpr std::size_t kMaxChatText = 8000;
// Counts the encoded text: 3 MiB of base64 carries about 2.25 MiB of data.
constexpr std::size_t kMaxChatB64 = 3 * 1024 * 1024;
constexpr std::size_t kMaxMediaParams = 1024 * 1024;

// The parameters of a method, decoded as one JSON object (or null); absent parameters fail.
struct Params {
  // `doc` stays empty when parsing fails, and handlers turn that into "invalid_params".
  explicit Params(const std::string& raw) {
    if (auto parsed = json::parseObject(raw)) doc = std::move(*parsed);
  }
  std::optional<json::Doc> doc;
};

// The id 0 is a placeholder that execute() overwrites; the error code decides the outcome.
ipcResp fail(std::string code) {
  return ipcResp{0, false, std::move(code), std::nullopt};
}
ipcResp ok() {
  return ipcResp{};
}
ipcResp okData(std::string data) {
  return ipcResp{0, true, "", std::move(data)};
}

ipcResp chatSend(desktopHost& host, const std::string& raw) {
  if (!host.state().active()) return fail("session_not_active");
  Params p(raw);
  if (!p.doc) return fail("invalid_params");
  std::string kind, text, mime, b64;
  json::ObjectReader r(*p.doc);
  r.get("kind", kind).get("text", text).get("mime", mime).get("b64", b64);
  if (!r.ok()) return fail("invalid_params");
  if (kind.empty()) kind = "text";
  if (kind == "text" && (utf8::trimSpace(text).empty() || text.size() > kMaxChatText)) {
    return fail("invalid_params");
  }
  if ((kind != "text" && kind != "image" && kind != "audio") || b64.size() > kMaxChatB64) {
    return fail("invalid_params");
  }
  wsMessage m;
  m.Type = "chat.message";
  json::Writer(m.Data)
      .beginObject()
      .field("kind", kind)
      .field("text", text)
      .field("mime", mime)
      .field("b64", b64)
      .endObject();
  if (!host.queues().offerOutgoing(std::move(m))) return fail("busy");
  return ok();
}

Result<wsMessage> mediaParams(const std::string& raw) {
  // The size is checked before decoding, so oversized input costs no parsing. Exactly 1 MiB is
  // still accepted.
  if (raw.size() > kMaxMediaParams) return makeError("invalid_params");
  auto m = decodeWsMessage(raw);
  if (!m) return makeError("invalid_params");
  return m;
}

ipcResp sessionApprove(desktopHost& host, const std::string& raw) {
  Params p(raw);
  if (!p.doc) return fail("invalid_params");
  std::optional<bool> accept;
  std::uint64_t id = 0;
  json::ObjectReader r(*p.doc);
  r.get("accept", accept).get("approval_id", id);
  if (!r.ok() || !accept) return fail("invalid_params");
  const ipcSnapshot s = host.state().snapshot();
  if (!s.approvalPending || s.approvalID != id) return fail("stale_approval");
  if (!host.queues().offerApproval(approvalDecision{id, *accept})) return fail("busy");
  return ok();
}

ipcResp autoApproveSet(desktopHost& host, const std::string& raw) {
  Params p(raw);
  if (!p.doc) return fail("invalid_params");
  std::optional<bool> enabled;
  json::ObjectReader r(*p.doc);
  r.get("enabled", enabled);
  if (!r.ok() || !enabled) return fail("invalid_params");
  host.approval().setByUser(*enabled);
  host.state().publish();
  return ok();
}

ipcResp deviceAuthSet(desktopHost& host, const std::string& raw) {
  Params p(raw);
  if (!p.doc) return fail("invalid_params");
  std::string mode;
  json::ObjectReader r(*p.doc);
  r.get("mode", mode);
  if (!r.ok() || (mode != "prompt" && mode != "auto")) return fail("invalid_params");
  const auto agent = host.currentAgent();
  if (!agent) return fail("not_ready");
  if (!agent->SetAuthMode(host.context(), mode)) return fail("save_failed");
  return ok();
}

ipcResp captureSelect(desktopHost& host, const std::string& raw) {
  Params p(raw);
  if (!p.doc) return fail("invalid_params");
  std::string kind;
  std::int64_t index = 0;
  json::ObjectReader r(*p.doc);
  r.get("kind", kind).get("index", index);
  if (!r.ok()) return fail("invalid_params");
  if (kind != "monitor") return fail("not_supported");
  const auto select = host.capture().select();
  if (!select) return fail("not_ready");
  if (!select(index)) return fail("capture_failed");
  return ok();
}

// "label" and "name" both carry the monitor's name. With no monitors the result is the empty array
// [].
std::string monitorList(const std::vector<nativeMonitor>& monitors) {
  std::string out;
  json::Writer w(out);
  w.beginArray();
  for (const auto& m : monitors) {
    w.beginObject()
        .field("h", m.H)
        .field("id", m.ID)
        .field("index", m.Index)
        .field("label", m.Name)
        .field("name", m.Name)
        .field("primary", m.Primary)
        .field("w", m.W)
        .field("x", m.X)
        .field("y", m.Y)
        .endObject();
  }
  w.endArray();
  return out;
}

ipcResp platformRespond(desktopHost& host, const std::string& raw) {
  auto reply = decodeBridgeReply(raw);
  if (!reply || reply->ID == 0) return fail("invalid_params");
  if (auto err = host.ui().deliverPlatformReply(*reply); !err.empty()) return fail(err);
  return ok();
}

ipcResp dispatch(desktopHost& host, const std::string& method, const std::string& params) {
  if (method == "shutdown") {
    host.cancel();
    return ok();
  }
  if (method == "state.get") return okData(encodeSnapshot(host.state().snapshot()));
  if (method == "capabilities.get") return okData(platformCapabilities());
  if (method == "session.approve") return sessionApprove(host, params);
  if (method == "session.disconnect") {
    host.queues().requestDisconnect();
    return ok();
  }
  if (method == "session.auto_approve.set") return autoApproveSet(host, params);
  if (method == "device.auth.set") return deviceAuthSet(host, params);
  if (method == "chat.send") return chatSend(host, params);
  if (method == "media.config.get") {
    auto m = mediaParams(params);
    if (!m) return fail(m.error().message);
    auto r = host.media().config(m->Code, host.state().active());
    if (!r.error.empty()) return fail(r.error);
    return okData(encodeMediaConfig(r.config));
  }
  if (method == "media.send") {
    auto m = mediaParams(params);
    if (!m) return fail(m.error().message);
    auto prepared = host.media().prepare(host.state().active(), *m);
    if (!prepared.error.empty()) return fail(prepared.error);
    if (!host.queues().offerOutgoing(std::move(prepared.message))) return fail("busy");
    return ok();
  }
  if (method == "capture.select") return captureSelect(host, params);
  if (method == "capture.monitors") return okData(monitorList(host.capture().monitors()));
  if (method == "capture.preview" || method == "capture.windows") return fail("not_supported");
  if (method == "platform.respond") return platformRespond(host, params);
  return fail("unknown_method");
}

}  // namespace

ipcResp execute(desktopHost& host, const ipcCmd& cmd) {
  ipcResp r = dispatch(host, cmd.Method, cmd.Params);
  r.ID = cmd.ID;
  // Success is derived from the error text alone, so a handler must set a non-empty code to report
  // failure.
  r.OK = r.Error.empty();
  return r;
}

}  // namespace kelto::core
