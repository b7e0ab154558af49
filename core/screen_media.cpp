#include "core/screen_media.h"

#include <atomic>
#include <thread>
#include <utility>

#include "base/serial_worker.h"
#include "core/capture_geometry.h"
#include "core/capture_supervisor.h"
#include "core/control_channel.h"
#include "core/control_handlers.h"
#include "core/control_wiring.h"
#include "core/host.h"
#include "core/input_router.h"
#include "core/rtc_data_channel.h"
#include "core/screen_offer.h"
#include "rtc/media/media_peer_connection.h"
#include "rtc/parse/candidate.h"
#include "rtc/transport/peer_connection.h"

namespace kelto::core {
namespace {

class screenMedia final : public sessionMedia {
 public:
  screenMedia(sessionMediaDeps deps, nativeInputBridge& bridge)
      : host_(deps.host),
        ctx_(deps.ctx),
        sendSignal_(std::move(deps.sendSignal)),
        native_(bridge),
        capture_(captureDeps{host_, ctx_, native_, *geometry_, channels_}),
        input_(inputRouterDeps{native_, *geometry_,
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
  controlChannelList channels_;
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
  // Whatever the previous offer built goes first. The old connection's input ends with it:
  // nothing it pressed stays down.
  if (pc_) {
    capture_.stopCapture();
    closePeerConnection();
    native_.releaseAll();
  }
  const std::uint64_t channels = channels_.connection();
  screenOffer offer(screenOfferDeps{.ctx = ctx_,
                                    .state = host_.state(),
                                    .ui = host_.ui(),
                                    .capture = capture_,
                                    .iceServers = host_.media().iceServers(),
                                    .sendSignal = sendSignal_,
                                    .relay = fromConnection(connection_.load()),
                                    .dataChannel =
                                        [this, channels](std::shared_ptr<rtc::DataChannel> dc) {
                                          onDataChannel(dc, channels);
                                        },
                                    .inputLost = [this] { native_.releaseAfterInput(); }},
                    sdp);
  const screenOffer::outcome outcome = offer.run();
  pc_ = offer.takeConnection();
  if (auto task = offer.takeFeedbackTask(); task.joinable()) {
    feedbackTasks_.push_back(std::move(task));
  }
  if (outcome == screenOffer::outcome::failed) closePeerConnection();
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
