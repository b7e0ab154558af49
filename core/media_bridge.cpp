/*
 * Gates call-signalling messages between the UI shell and the session, and reports the media state
 * to the shell. Outgoing messages pass prepare, which validates them and stamps the current
 * generation, then dispatch, which sends them only if that generation still holds; incoming ones
 * pass acceptIncoming. The state, ICE servers and generation share one mutex. Calls that change
 * the state edit it under that mutex, release it, then publish a copy. A session becomes usable in
 * a fixed order: configure, connected(true), approve.
 */
#include "core/media_bridge.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/json.h"
#include "base/utf8.h"

namespace kelto::core {
namespace {

// Limits in bytes, inclusive: an SDP of 131072 bytes passes, one of 131073 is refused before any
// JSON is parsed.
constexpr std::size_t kMaxSDP = 131072;
constexpr std::size_t kMaxCandidate = 8192;
constexpr std::size_t kMaxData = 8192;

bool isObjectJSON(const std::string& raw) {
  // Parsing proves the whole text is valid JSON; the first character then rules out arrays,
  // strings and numbers, which parse as well.
  return json::parse(raw).has_value() && utf8::trimSpace(raw).starts_with("{");
}

}  // namespace

std::string encodeMediaTransport(const receiverMediaTransport& t) {
  std::string out;
  json::Writer(out)
      .beginObject()
      .field("code", t.Code)
      .field("connected", t.Connected)
      .field("approved", t.Approved)
      .endObject();
  return out;
}

std::string encodeMediaConfig(const receiverMediaConfig& c) {
  std::string out;
  json::Writer w(out);
  w.beginObject().key("iceServers").beginArray();
  for (const auto& s : c.ICEServers)
    writeIceServer(w, s);
  w.endArray();
  w.field("code", c.Code).field("connected", c.Connected).field("approved", c.Approved);
  w.endObject();
  return out;
}

std::string validateMediaSignal(const wsMessage& m) {
  const std::string invalid = "invalid_params";
  if (m.SDP.size() > kMaxSDP || m.Candidate.size() > kMaxCandidate || m.Data.size() > kMaxData) {
    return invalid;
  }
  std::string_view action;
  // Both prefixes are six characters long, so "voice.offer" gives "offer". Any other type leaves
  // the action empty, which the list below doesn't contain.
  if (m.Type.starts_with("voice.") || m.Type.starts_with("video.")) {
    action = std::string_view(m.Type).substr(6);
  }
  static constexpr std::array<std::string_view, 7> kActions = {
      "request", "accept", "reject", "hangup", "offer", "answer", "ice_candidate"};
  if (std::find(kActions.begin(), kActions.end(), action) == kActions.end()) return invalid;
  if (!m.Data.empty() && !isObjectJSON(m.Data)) return invalid;
  if (!m.Candidate.empty() && !isObjectJSON(m.Candidate)) return invalid;
  const bool hasSDP = !utf8::trimSpace(m.SDP).empty();
  if (action == "offer" || action == "answer") {
    // An SDP of nothing but white space counts as missing here.
    return hasSDP && m.Candidate.empty() ? "" : invalid;
  }
  if (action == "ice_candidate") {
    // Stricter than for an offer: even a single space in the SDP is refused.
    if (!m.SDP.empty() || m.Candidate.empty()) return invalid;
    const auto doc = json::parse(m.Candidate);
    const json::Doc* c = doc ? json::findMember(*doc, "candidate") : nullptr;
    if (c == nullptr || !c->is_string()) return invalid;
    return utf8::trimSpace(c->get_ref<const std::string&>()).empty() ? invalid : "";
  }
  // The remaining actions, such as "hangup", may carry Data but neither an SDP nor a candidate.
  return m.SDP.empty() && m.Candidate.empty() ? "" : invalid;
}

void receiverMediaBridge::setEmit(Emit emit) {
  std::lock_guard lock(mu_);
  emit_ = std::move(emit);
}

void receiverMediaBridge::configure(const std::string& code,
                                    const std::vector<iceServer>& servers) {
  {
    std::lock_guard lock(mu_);
    // Even the same code starts a new generation, so messages prepared before this call go stale.
    ++generation_;
    state_ = {code, false, false};
    ice_ = servers;
  }
  publish();
}

void receiverMediaBridge::connected(bool on) {
  {
    std::lock_guard lock(mu_);
    // Losing the connection also drops the approval: after a reconnection, approve must be called
    // again. The code and ICE servers stay.
    if (!on) {
      ++generation_;
      state_.Approved = false;
    }
    state_.Connected = on && !state_.Code.empty();
  }
  publish();
}

void receiverMediaBridge::approve() {
  {
    std::lock_guard lock(mu_);
    // Without a connection this clears the approval instead of storing it for later.
    state_.Approved = state_.Connected && !state_.Code.empty();
  }
  publish();
}

void receiverMediaBridge::revoke() {
  {
    std::lock_guard lock(mu_);
    ++generation_;
    state_.Approved = false;
  }
  publish();
}

// Takes mu_ itself, so callers must have let go of it first: the mutex is not recursive.
void receiverMediaBridge::publish() {
  std::unique_lock lock(mu_);
  published_.changed(lock, [this] {
    // The callback and state are copied under the lock, so the event can run without it.
    return [emit = emit_, copy = state_] {
      if (emit) emit(copy);
    };
  });
}

std::string receiverMediaBridge::checkLocked(const std::string& code, bool active) const {
  // The order picks the error: a matching code that is neither connected nor approved gives
  // "not_connected". An empty code is stale even when none is configured.
  if (code.empty() || code != state_.Code) return "stale_session";
  if (!state_.Connected) return "not_connected";
  if (!active || !state_.Approved) return "session_not_active";
  return "";
}

receiverMediaBridge::ConfigResult receiverMediaBridge::config(const std::string& code,
                                                              bool active) const {
  std::lock_guard lock(mu_);
  ConfigResult r;
  r.error = checkLocked(code, active);
  // Connected and Approved keep their default of true, which the check has just proved. On an
  // error they are true as well, so callers must look at the error first.
  if (r.error.empty()) {
    r.config.ICEServers = ice_;
    r.config.Code = code;
  }
  return r;
}

receiverMediaBridge::Prepared receiverMediaBridge::prepare(bool active, const wsMessage& m) const {
  if (!validateMediaSignal(m).empty()) return {{}, "invalid_params"};
  std::lock_guard lock(mu_);
  if (auto err = checkLocked(m.Code, active); !err.empty()) return {{}, err};
  Prepared p{m, ""};
  p.message.Error.clear();
  // Stamped under the same lock as the check, so the number belongs to the state that was checked.
  p.message.mediaGeneration = generation_;
  return p;
}

std::string receiverMediaBridge::dispatch(const Send& send, wsMessage m) {
  {
    std::lock_guard lock(mu_);
    // A message prepared at generation 4 is stale once revoke has made it 5, even if approval has
    // since returned. Every failed check is reported as "stale_session" here.
    if (m.mediaGeneration != generation_ || !checkLocked(m.Code, state_.Approved).empty()) {
      return "stale_session";
    }
  }
  // The generation changes only on the session loop's thread, which is this one: it cannot
  // pass between the check and the send, so the send needs no lock around it.
  m.Code.clear();
  return send(m) ? "" : "send_failed";
}

bool receiverMediaBridge::acceptIncoming(bool active, const wsMessage& m) const {
  if (!validateMediaSignal(m).empty()) return false;
  std::lock_guard lock(mu_);
  return checkLocked(m.Code, active).empty();
}

receiverMediaTransport receiverMediaBridge::transport() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::vector<iceServer> receiverMediaBridge::iceServers() const {
  std::lock_guard lock(mu_);
  return ice_;
}

std::uint64_t receiverMediaBridge::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

}  // namespace kelto::core
