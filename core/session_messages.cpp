#include "core/session_messages.h"

#include <string_view>
#include <utility>

#include "base/json.h"

namespace kelto::core {
namespace {

// Media error codes for the service's error texts.
std::string mediaErrorCode(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kCodes[] = {
      {"view only", "view_only"},
      {"no controller", "controller_unavailable"},
      {"controller offline", "controller_unavailable"},
      {"client offline", "not_connected"},
      {"not in session", "session_not_active"},
      {"awaiting approval", "session_not_active"},
      {"session not found", "session_not_active"},
      {"video disabled by plan", "plan_denied"},
      {"voice disabled by plan", "plan_denied"},
  };
  for (const auto& [t, code] : kCodes) {
    if (t == text) return std::string(code);
  }
  return "";
}

bool isMediaSignal(std::string_view type) {
  return type.starts_with("voice.") || type.starts_with("video.");
}

}  // namespace

wsMessage typedSignal(std::string type) {
  wsMessage m;
  m.Type = std::move(type);
  return m;
}

sessionMessages::sessionMessages(desktopHost& host, sessionMedia& media, std::string code,
                                 Clock& clock, Duration approvalTimeout, sendFn send)
    : host_(host),
      media_(media),
      code_(std::move(code)),
      clock_(clock),
      approvalTimeout_(approvalTimeout),
      send_(std::move(send)) {}

void sessionMessages::approvalExpired() {
  host_.state().clearApproval();
  send_(typedSignal("session.reject"));
  host_.state().status("Tempo de aprovação esgotado");
  approvalDeadline_.reset();
}

void sessionMessages::onApprovalDecision(const approvalDecision& d) {
  const ipcSnapshot s = host_.state().snapshot();
  if (!s.approvalPending || d.ID != s.approvalID) return;
  host_.state().clearApproval();
  send_(typedSignal(d.Accept ? "session.approve" : "session.reject"));
  host_.state().publish();
  approvalDeadline_.reset();
}

void sessionMessages::onOutgoing(wsMessage m) {
  if (isMediaSignal(m.Type)) {
    const std::string code =
        host_.media().dispatch([this](const wsMessage& out) { return send_(out); }, std::move(m));
    if (!code.empty()) host_.ui().event("media.error", json::encode(json::Object{{"code", code}}));
    return;
  }
  if (host_.state().active()) send_(m);
}

void sessionMessages::onMessage(wsMessage m) {
  if (!m.Code.empty() && m.Code != code_) return;
  if (isMediaSignal(m.Type)) {
    if (m.Code.empty()) m.Code = code_;
    if (host_.media().acceptIncoming(host_.state().active(), m))
      host_.ui().event("voice", encodeWsMessage(m));
    return;
  }
  const std::string& type = m.Type;
  if (type == "session.client_connected") {
    host_.media().connected(true);
    if (host_.state().active()) host_.media().approve();
    host_.state().update([](ipcSnapshot& s) { s.server = "Online"; });
    host_.ui().event("server", "Online");
    host_.state().publish();
  } else if (type == "session.approval_required") {
    approvalRequired(m);
  } else if (type == "session.approved") {
    host_.state().setActive(true);
    host_.state().clearApproval();
    host_.media().approve();
    host_.state().status("Aprovado, negociando conexão...");
    host_.ui().event("session", encodeWsMessage(m));
    approvalDeadline_.reset();
  } else if (type == "session.ui_closed" || type == "session.support_disconnected") {
    host_.state().status("Aguardando o técnico reconectar...");
    host_.ui().event("session", encodeWsMessage(m));
  } else if (type == "session.ended") {
    host_.state().status("Atendimento finalizado");
    over_ = true;
  } else if (type == "webrtc.offer") {
    if (host_.state().active()) media_.handleOffer(m.SDP);
  } else if (type == "webrtc.ice_candidate") {
    if (auto c = json::parse(m.Candidate); c && c->is_object()) media_.addRemoteCandidate(*c);
  } else if (type == "chat.message") {
    if (host_.state().active()) relayChat(m);
  } else if (type == "error") {
    reportError(m);
  }
}

void sessionMessages::approvalRequired(const wsMessage& m) {
  host_.state().setActive(false);
  host_.media().revoke();
  host_.state().clearApproval();

  json::Doc data;  // null unless the request carries an object
  if (auto d = json::parse(m.Data); d && d->is_object()) data = std::move(*d);
  auto member = [&](const char* key) -> json::Object {
    if (!data.is_object()) return {};
    const auto it = data.find(key);
    return it != data.end() ? json::Object(*it) : json::Object();
  };
  const std::string tech = json::encode(json::Object{{"name", member("tech_name")},
                                                     {"email", member("tech_email")},
                                                     {"avatar", member("tech_avatar")}});
  host_.state().update([&](ipcSnapshot& s) { s.tech = tech; });
  host_.ui().event("tech", tech);

  if (host_.approval().effective()) {
    send_(typedSignal("session.approve"));
    return;
  }
  std::string approval;
  json::Writer(approval).beginObject().field("code", code_).field("data", data).endObject();
  host_.state().update([&](ipcSnapshot& s) {
    ++s.approvalID;
    s.approvalPending = true;
    s.approval = approval;
    s.tech = tech;
  });
  approvalDeadline_ = clock_.now() + approvalTimeout_;
  host_.state().status("Aguardando sua aprovação...");
  host_.ui().event("approval", host_.state().snapshot().approval);
}

void sessionMessages::relayChat(const wsMessage& m) {
  auto data = json::parse(m.Data);
  if (!data || !data->is_object()) return;
  json::Object chat(*data);
  auto get = [&](const char* key) -> json::Object {
    const auto it = data->find(key);
    return it != data->end() ? json::Object(*it) : json::Object();
  };
  const json::Object role = get("from_role");
  chat["mine"] = role.is_string() && role.get<std::string>() == "client";
  chat["name"] = get("from_name");
  chat["avatar"] = get("from_avatar");
  chat["time"] = get("at");
  const json::Object kind = get("kind");
  if (kind.is_null() || (kind.is_string() && kind.get<std::string>().empty()))
    chat["kind"] = "text";
  host_.ui().event("chat", json::encode(chat));
}

void sessionMessages::reportError(const wsMessage& m) {
  if (const std::string code = mediaErrorCode(m.Error); !code.empty()) {
    host_.ui().event("media.error", json::encode(json::Object{{"code", code}}));
  }
  host_.ui().event("signal.error", json::encode(json::Object{{"message", m.Error}}));
  if (m.Error == "session not found" || m.Error == "company_disabled") over_ = true;
}

}  // namespace kelto::core
