#include "core/screen_media.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "base/env.h"
#include "base/serial_worker.h"
#include "base/utf8.h"
#include "core/capture_geometry.h"
#include "core/capture_supervisor.h"
#include "core/control_channel.h"
#include "core/control_handlers.h"
#include "core/control_wiring.h"
#include "core/host.h"
#include "core/ice_server.h"
#include "core/input_router.h"
#include "core/rtc_data_channel.h"
#include "core/video_codec.h"
#include "rtc/candidate.h"
#include "rtc/media_peer_connection.h"
#include "rtc/peer_connection.h"
#include "rtc/sdp.h"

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

// Sends local candidates as "webrtc.ice_candidate", holding back those that come before open().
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

class screenMedia final : public sessionMedia {
 public:
  screenMedia(sessionMediaDeps deps, nativeInputBridge& bridge)
      : host_(deps.host),
        ctx_(deps.ctx),
        sendSignal_(std::move(deps.sendSignal)),
        native_(bridge),
        frameSize_(geometry_),
        broadcast_(channels_),
        capture_(captureDeps{host_, ctx_, native_, frameSize_, broadcast_}),
        input_(inputRouterDeps{native_, frameSize_,
                               [&capture = capture_] { return capture.selectedMonitor(); }}) {}

  ~screenMedia() override {
    teardown();
    events_.stop();
    // A channel the events worker accepted while the teardown ran goes before the capture.
    channels_.closeAll();
  }

  void setUp() override { capture_.setUp(); }

  void handleOffer(const std::string& sdp) override;

  void addRemoteCandidate(const json::Doc& candidate) override {
    if (!pc_) return;
    if (auto c = rtc::parseCandidateInit(json::rawText(candidate))) {
      static_cast<void>(pc_->addRemoteCandidate(*c));
    }
  }

  Chan<std::int64_t>* selectionQueue() override { return &capture_.selectionQueue(); }
  void selectMonitor(std::int64_t index) override { capture_.selectMonitor(index); }
  void feedbackTick() override { capture_.feedbackTick(); }
  void reportTick() override { capture_.reportTick(); }

  // Once per session: the session's clean-up, or else the destructor.
  void teardown() override {
    if (std::exchange(tornDown_, true)) return;
    native_.releaseAll();
    capture_.stopCapture();
    closePeerConnection();
    channels_.closeAll();
    native_.releaseAll();
  }

  void removeCaptureControls() override { capture_.removeCaptureControls(); }

 private:
  // Closes the connection; its sender's RTCP readers then fail, so their tasks end. Its hooks'
  // work still waiting for the events worker is dropped there. Its control channels are closed
  // first, by us: closing the connection then ends no input through them (the caller releases
  // it), and their threads end here.
  void closePeerConnection() {
    ++connection_;
    channels_.closeAll();
    if (pc_) pc_->close();
    for (auto& t : feedbackTasks_)
      t.join();
    feedbackTasks_.clear();
    pc_.reset();
    capture_.setVideoTrack(nullptr);
    capture_.setFeedbackController(nullptr);
  }
  void negotiationFailed() {
    host_.state().status(kNegotiationFailed);
    host_.ui().event("capture.error", json::encode(json::Object{{"message", kNegotiationFailed}}));
  }
  void onDataChannel(const std::shared_ptr<rtc::DataChannel>& dc, std::uint64_t channels);
  // The connection's hooks run on the stack's network thread: through this, they hand their
  // work to the events worker, where it runs unless connection `id` has been replaced
  // meanwhile. The hooks themselves touch nothing of this object.
  std::function<void(std::function<void()>)> fromConnection(std::uint64_t id) {
    return [this, id, post = events_.poster()](std::function<void()> work) {
      (void)post.always([this, id, work = std::move(work)] {
        if (id == connection_.load()) work();
      });
    };
  }

  desktopHost& host_;
  const Context ctx_;
  std::function<bool(const wsMessage&)> sendSignal_;
  bridgeInput native_;
  std::shared_ptr<captureGeometry> geometry_ = std::make_shared<captureGeometry>();
  geometryStore frameSize_;
  controlChannelList channels_;
  controlBroadcast broadcast_;
  captureSupervisor capture_;
  inputRouter input_;
  std::unique_ptr<rtc::MediaPeerConnection> pc_;
  std::vector<std::thread> feedbackTasks_;    // one RTCP feedback task per answered offer
  std::atomic<std::uint64_t> connection_{0};  // raised when a connection is closed
  bool tornDown_ = false;
  // Local candidates, connection states and data channels of the current connection, in the
  // order they happened. Last member: stopped before the others go.
  SerialWorker events_{64};
};

void screenMedia::handleOffer(const std::string& sdp) {
  // 1. Whatever the previous offer built goes first.
  // The old connection's input ends with it: nothing it pressed stays down.
  if (pc_) {
    capture_.stopCapture();
    closePeerConnection();
    native_.releaseAll();
  }
  // 2. A fresh feedback sink; no controller until the new track has one.
  const auto sink = capture_.newFeedbackSink();

  // 3. The peer connection. Candidates gathered before the answer has gone out wait for it:
  // the viewer refuses a candidate that arrives before the answer it belongs to.
  std::vector<rtc::IceServer> servers;
  for (const auto& s : host_.media().iceServers()) {
    servers.push_back({s.URLs, s.Username, s.Credential});
  }
  auto trickle = std::make_shared<candidateGate>(sendSignal_);
  const auto relay = fromConnection(connection_.load());
  const std::uint64_t channels = channels_.connection();
  rtc::MediaPeerConnectionOptions options;
  options.localAddresses = iceLocalAddresses();
  options.loopbackOnly = allLoopback(options.localAddresses);
  options.iceTransportPolicy = iceTransportPolicyFromEnv();
  // Round-trip times are computed on the feedback controller's clock: the sender reports
  // whose stamps they are measured against are made on it too.
  options.reportClock = capture_.feedbackClock();
  // A session that ends while the ICE servers' hosts are looked up stops waiting for them.
  options.cancel = ctx_;
  auto created = rtc::newPeerConnection(
      std::move(servers),
      [relay, trickle](const std::string& candidate) {
        relay([trickle, candidate] { trickle->candidate(candidate); });
      },
      [this, relay, channels](std::shared_ptr<rtc::DataChannel> dc) {
        relay([this, dc, channels] { onDataChannel(dc, channels); });
      },
      static_cast<int>(capture_.settings().configuredKbps), capture_.mediaGeneration(),
      [this, sink] { return capture_.pacingTargetKbps(*sink); }, std::move(options));
  if (!created) {
    if (!ctx_.cancelled()) host_.state().status("Falha ao preparar conexão");
    return;
  }
  pc_ = std::move(*created);

  // 4. Connection state.
  pc_->onConnectionState([this, relay](rtc::PeerConnectionState s) {
    relay([this, s] {
      if (s == rtc::PeerConnectionState::Connected) {
        capture_.progress().connected();
        return;
      }
      if (s == rtc::PeerConnectionState::Disconnected) {
        host_.state().status("Conexão interrompida. Reconectando...");
      }
      // A viewer that has vanished (its browser killed mid-drag, say) never sends the key or
      // button release: what it held is let go as soon as it stops being heard.
      if (s == rtc::PeerConnectionState::Disconnected || s == rtc::PeerConnectionState::Failed) {
        native_.releaseAfterInput();
      }
    });
  });

  // 5. The offer, parsed once for the connection, the codec and the track (at most
  // rtc::kMaxSdpBytes). The user sees the general text; the cause goes to standard error.
  const auto offer = rtc::parseSdp(sdp);
  const Status applied = offer ? pc_->setRemoteOffer(*offer) : Status(offer.error());
  if (!applied) {
    std::fprintf(stderr, "kelto-desk-core: the viewer's offer (%zu bytes) was refused: %s\n",
                 sdp.size(), applied.error().message.c_str());
    negotiationFailed();
    return;
  }

  // 6. The codec.
  const std::string preference = envOr("TARVO_VIDEO_CODEC", "h264");
  auto codec = selectSessionVideoCodec(ctx_, *offer, preference, SelectWaylandRemoteVideoCodec);
  capture_.setSelectedCodec(codec ? std::optional(*codec) : std::nullopt);
  if (!codec) {
    if (!ctx_.cancelled()) {
      host_.state().status(codec.error().message);
      host_.ui().event("capture.error",
                       json::encode(json::Object{{"message", codec.error().message}}));
    }
    closePeerConnection();
    return;
  }

  // 7-9. The track and its sender.
  // From here on a failure leaves the viewer without an answer: it is reported like a refused
  // offer, and the connection, of no further use, is closed.
  auto track = rtc::newLocalSampleTrack(screenVideoTrackCodec(*codec, *offer), "video", "screen");
  if (!track) {
    negotiationFailed();
    closePeerConnection();
    return;
  }
  auto sender = pc_->addTrack(*track);
  if (!sender) {
    negotiationFailed();
    closePeerConnection();
    return;
  }
  capture_.setVideoTrack(*track);

  // 10-12. The feedback controller and the task that feeds it.
  const auto encodings = (*sender)->getParameters().encodings;
  const std::uint32_t ssrc = encodings.empty() ? 0 : encodings.front().ssrc;
  auto controller = video::NewEncoderFeedbackController(
      static_cast<int>(capture_.settings().configuredKbps), ssrc);
  capture_.setFeedbackController(controller);
  feedbackTasks_.emplace_back([this, s = *sender, controller, sink] {
    for (;;) {
      auto batch = s->readRtcp();
      if (!batch) return;
      if (capture_.feedbackController() == controller) {
        controller->Handle(*batch, sink.get(), capture_.feedbackNow());
      }
    }
  });

  // 13-14. The answer goes out at once; candidates follow.
  auto answer = pc_->createAnswer();
  if (!answer || !pc_->setLocalDescription(*answer)) {
    negotiationFailed();
    closePeerConnection();
    return;
  }
  wsMessage reply;
  reply.Type = "webrtc.answer";
  reply.SDP = *answer;
  sendSignal_(reply);
  trickle->open();

  // 15.
  capture_.restartCapture();
}

void screenMedia::onDataChannel(const std::shared_ptr<rtc::DataChannel>& dc,
                                std::uint64_t channels) {
  acceptDataChannel(controlChannelHookDeps{ctx_, host_, geometry_, capture_, input_, channels_,
                                           clipboardHandlers(),
                                           [this] { native_.releaseAfterInput(); }, channels},
                    rtcDataChannelPort(dc));
}

}  // namespace

sessionMediaFactory screenMediaFactory(nativeInputBridge& input) {
  return [&input](sessionMediaDeps deps) -> std::unique_ptr<sessionMedia> {
    return std::make_unique<screenMedia>(std::move(deps), input);
  };
}

}  // namespace kelto::core
