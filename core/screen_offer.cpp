#include "core/screen_offer.h"

#include <cstdio>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/env.h"
#include "base/utf8.h"
#include "core/video_codec.h"
#include "rtc/media/sample_track.h"
#include "rtc/transport/peer_connection.h"

namespace kelto::core {

namespace {

constexpr std::string_view kNegotiationFailed =
    "Não foi possível negociar a conexão de vídeo. Atualize os aplicativos e reconecte o "
    "atendimento.";

// TARVO_ICE_LOCAL_ADDRESSES: numeric local addresses to gather candidates on, separated by
// commas; blank means every interface.
std::vector<std::string> iceLocalAddresses() {
  std::vector<std::string> out;
  const std::string value = envOr("TARVO_ICE_LOCAL_ADDRESSES", "");
  std::string_view rest = value;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view item = utf8::trimSpace(rest.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return out;
}

bool allLoopback(const std::vector<std::string>& addresses) {
  if (addresses.empty()) return false;
  for (const auto& a : addresses) {
    if (!a.starts_with("127.") && a != "::1") return false;
  }
  return true;
}

}  // namespace

// Sends local candidates as "webrtc.ice_candidate", holding back those that come before open():
// the viewer refuses a candidate that arrives before the answer it belongs to.
class candidateGate {
 public:
  explicit candidateGate(std::function<bool(const wsMessage&)> send) : send_(std::move(send)) {}
  void candidate(std::string json) {
    std::unique_lock lock(mu_);
    if (!open_) {
      held_.push_back(std::move(json));
      return;
    }
    lock.unlock();
    sendOne(std::move(json));
  }
  void open() {
    std::vector<std::string> held;
    {
      std::lock_guard lock(mu_);
      open_ = true;
      held.swap(held_);
    }
    for (auto& c : held)
      sendOne(std::move(c));
  }

 private:
  void sendOne(std::string json) {
    wsMessage m;
    m.Type = "webrtc.ice_candidate";
    m.Candidate = std::move(json);
    send_(m);
  }
  std::function<bool(const wsMessage&)> send_;
  std::mutex mu_;
  bool open_ = false;
  std::vector<std::string> held_;
};

screenOffer::screenOffer(screenOfferDeps deps, std::string sdp)
    : deps_(std::move(deps)),
      sdp_(std::move(sdp)),
      // A fresh feedback sink; no controller until the new track has one.
      sink_(deps_.capture.newFeedbackSink()),
      trickle_(std::make_shared<candidateGate>(deps_.sendSignal)) {}

// Normally the session has taken both; what is left here is closed, which ends the task.
screenOffer::~screenOffer() {
  if (pc_) pc_->close();
  if (feedbackTask_.joinable()) feedbackTask_.join();
}

screenOffer::outcome screenOffer::run() {
  if (!connect()) return outcome::noConnection;
  if (!negotiate()) return outcome::refused;
  if (!chooseCodec()) return outcome::failed;
  // From here on a failure leaves the viewer without an answer: it is reported like a refused
  // offer.
  if (!addTrack()) return outcome::failed;
  feedback();
  if (!answer()) return outcome::failed;
  capture();
  return outcome::answered;
}

rtc::MediaPeerConnectionOptions screenOffer::connectionOptions() const {
  rtc::MediaPeerConnectionOptions options;
  options.localAddresses = iceLocalAddresses();
  options.loopbackOnly = allLoopback(options.localAddresses);
  options.iceTransportPolicy = iceTransportPolicyFromEnv();
  // Round-trip times are computed on the feedback controller's clock: the sender reports
  // whose stamps they are measured against are made on it too.
  options.reportClock = deps_.capture.feedbackClock();
  // A session that ends while the ICE servers' hosts are looked up stops waiting for them.
  options.cancel = deps_.ctx;
  return options;
}

bool screenOffer::connect() {
  std::vector<rtc::IceServer> servers;
  for (const auto& s : deps_.iceServers) {
    servers.push_back({s.URLs, s.Username, s.Credential});
  }
  captureSupervisor& capture = deps_.capture;
  auto created = rtc::newPeerConnection(
      std::move(servers),
      [relay = deps_.relay, trickle = trickle_](const std::string& candidate) {
        relay([trickle, candidate] { trickle->candidate(candidate); });
      },
      [relay = deps_.relay, open = deps_.dataChannel](std::shared_ptr<rtc::DataChannel> dc) {
        relay([open, dc] { open(dc); });
      },
      static_cast<int>(capture.settings().configuredKbps), capture.mediaGeneration(),
      [&capture, sink = sink_] { return capture.pacingTargetKbps(*sink); }, connectionOptions());
  if (!created) {
    if (!deps_.ctx.cancelled()) deps_.state.status("Falha ao preparar conexão");
    return false;
  }
  pc_ = std::move(*created);
  watchConnectionState();
  return true;
}

void screenOffer::watchConnectionState() {
  captureSupervisor& capture = deps_.capture;
  pc_->onConnectionState([&capture, &state = deps_.state, relay = deps_.relay,
                          inputLost = deps_.inputLost](rtc::PeerConnectionState s) {
    relay([&capture, &state, inputLost, s] {
      if (s == rtc::PeerConnectionState::Connected) {
        capture.progress().connected();
        return;
      }
      if (s == rtc::PeerConnectionState::Disconnected) {
        state.status("Conexão interrompida. Reconectando...");
      }
      // A viewer that has vanished (its browser killed mid-drag, say) never sends the key or
      // button release: what it held is let go as soon as it stops being heard.
      if (s == rtc::PeerConnectionState::Disconnected || s == rtc::PeerConnectionState::Failed) {
        inputLost();
      }
    });
  });
}

// The offer, parsed once for the connection, the codec and the track (at most
// rtc::kMaxSdpBytes). The user sees the general text; the cause goes to standard error.
bool screenOffer::negotiate() {
  auto parsed = rtc::parseSdp(sdp_);
  const Status applied = parsed ? pc_->setRemoteOffer(*parsed) : Status(parsed.error());
  if (!applied) {
    std::fprintf(stderr, "kelto-desk-core: the viewer's offer (%zu bytes) was refused: %s\n",
                 sdp_.size(), applied.error().message.c_str());
    negotiationFailed();
    return false;
  }
  offer_ = std::move(*parsed);
  return true;
}

bool screenOffer::chooseCodec() {
  const std::string preference = envOr("TARVO_VIDEO_CODEC", "h264");
  auto codec =
      selectSessionVideoCodec(deps_.ctx, *offer_, preference, SelectWaylandRemoteVideoCodec);
  deps_.capture.setSelectedCodec(codec ? std::optional(*codec) : std::nullopt);
  if (codec) {
    codec_ = *codec;
    return true;
  }
  if (!deps_.ctx.cancelled()) {
    deps_.state.status(codec.error().message);
    deps_.ui.event("capture.error", json::encode(json::Object{{"message", codec.error().message}}));
  }
  return false;
}

bool screenOffer::addTrack() {
  auto track = rtc::newLocalSampleTrack(screenVideoTrackCodec(*codec_, *offer_), "video", "screen");
  if (!track) {
    negotiationFailed();
    return false;
  }
  auto sender = pc_->addTrack(*track);
  if (!sender) {
    negotiationFailed();
    return false;
  }
  sender_ = *sender;
  deps_.capture.setVideoTrack(*track);
  return true;
}

void screenOffer::feedback() {
  const auto encodings = sender_->getParameters().encodings;
  const std::uint32_t ssrc = encodings.empty() ? 0 : encodings.front().ssrc;
  auto controller = video::NewEncoderFeedbackController(
      static_cast<int>(deps_.capture.settings().configuredKbps), ssrc);
  deps_.capture.setFeedbackController(controller);
  feedbackTask_ = std::thread([&capture = deps_.capture, s = sender_, controller, sink = sink_] {
    for (;;) {
      auto batch = s->readRtcp();
      if (!batch) return;
      if (capture.feedbackController() == controller) {
        controller->Handle(*batch, sink.get(), capture.feedbackNow());
      }
    }
  });
}

// The answer goes out at once; the candidates held back follow it.
bool screenOffer::answer() {
  auto answer = pc_->createAnswer();
  if (!answer || !pc_->setLocalDescription(*answer)) {
    negotiationFailed();
    return false;
  }
  wsMessage reply;
  reply.Type = "webrtc.answer";
  reply.SDP = *answer;
  deps_.sendSignal(reply);
  trickle_->open();
  return true;
}

void screenOffer::capture() {
  deps_.capture.restartCapture();
}

void screenOffer::negotiationFailed() {
  deps_.state.status(kNegotiationFailed);
  deps_.ui.event("capture.error", json::encode(json::Object{{"message", kNegotiationFailed}}));
}

}  // namespace kelto::core
