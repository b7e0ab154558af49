// One "webrtc.offer" of a session with screen sharing, from the viewer's SDP to the capture
// running on the answered connection, in steps:
//   connect     the peer connection and its hooks (local candidates held until the answer)
//   negotiate   the offer parsed and applied to the connection
//   chooseCodec the session's video codec, from the offer and the preference
//   addTrack    the screen's sample track and its sender
//   feedback    the encoder feedback controller and the task that reads the sender's RTCP
//   answer      the answer sent, then the candidates held back
//   capture     the capture restarted on the new track
// Each step reports its own failure to the UI shell; run() stops at the first that fails.
//
// Threads: run() on the session loop. The connection's hooks run on the stack's network
// thread and only hand work to `relay`. The feedback task runs until the connection closes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "core/capture_supervisor.h"
#include "core/ice_server.h"
#include "core/session_state.h"
#include "core/ui_link.h"
#include "core/ws_message.h"
#include "rtc/media/media_peer_connection.h"
#include "rtc/parse/sdp.h"

namespace kelto::core {

class candidateGate;

struct screenOfferDeps {
  Context ctx;  // the session's
  sessionState& state;
  uiLink& ui;
  captureSupervisor& capture;
  std::vector<iceServer> iceServers;
  std::function<bool(const wsMessage&)> sendSignal;
  // Hands a hook's work to the session's events worker, where it is dropped once this offer's
  // connection has been replaced.
  std::function<void(std::function<void()>)> relay;
  // A data channel the viewer opened, on the events worker.
  std::function<void(std::shared_ptr<rtc::DataChannel>)> dataChannel;
  // The connection is no longer heard: what the viewer held is let go.
  std::function<void()> inputLost;
};

class screenOffer {
 public:
  enum class outcome {
    answered,
    noConnection,  // the connection could not be made
    refused,       // the offer was refused; the connection stays, unanswered
    failed,        // a later step failed: the session closes the connection, of no use now
  };

  screenOffer(screenOfferDeps deps, std::string sdp);
  screenOffer(const screenOffer&) = delete;
  screenOffer& operator=(const screenOffer&) = delete;
  ~screenOffer();

  outcome run();

  // What run() built, for the session to keep and close: the connection (null when none) and
  // the feedback task (not joinable when none; it ends when the connection is closed).
  std::unique_ptr<rtc::MediaPeerConnection> takeConnection() { return std::move(pc_); }
  std::thread takeFeedbackTask() { return std::move(feedbackTask_); }

 private:
  bool connect();
  rtc::MediaPeerConnectionOptions connectionOptions() const;
  // Connected: the capture's progress is told. Disconnected or failed: input is let go.
  void watchConnectionState();
  bool negotiate();
  bool chooseCodec();
  bool addTrack();
  void feedback();
  bool answer();
  void capture();
  void negotiationFailed();

  screenOfferDeps deps_;
  const std::string sdp_;
  std::shared_ptr<video::ffmpegFeedback> sink_;
  std::shared_ptr<candidateGate> trickle_;
  std::unique_ptr<rtc::MediaPeerConnection> pc_;
  std::optional<rtc::SessionDescription> offer_;
  std::optional<media::VideoCodec> codec_;
  std::shared_ptr<rtc::RtpSender> sender_;
  std::thread feedbackTask_;
};

}  // namespace kelto::core
