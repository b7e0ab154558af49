// The peer connection with media (`newPeerConnection`): PeerConnection with one local video
// track at most, answered through its VideoAnswerer and SRTP send/receive seam.
//
// Outgoing path of the video track: packetizer → interceptor chain (last registered first,
// the screen pacer last, which queues each frame for the connection's pacing runner) → on the
// runner's thread, SRTP → network, one burst per wake. Incoming RTP/RTCP is handed from the network
// thread to the connection's one media thread (MediaLoop), runs through the chain's readers there
// (NACK answers are queued there for the pacing runner), and parsed RTCP batches wait in the
// sender for readRtcp(). The same thread runs the interceptors' periodic RTCP, armed only for
// the streams that need it: sender reports once the track is bound, NACKs, receiver reports
// and transport-wide feedback once the peer's RTP arrives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "rtc/media/interceptor.h"
#include "rtc/media/media_engine.h"
#include "rtc/media/rtcp_reports.h"
#include "rtc/media/rtp_sender.h"
#include "rtc/media/sample_track.h"
#include "rtc/media/screen_pacing.h"
#include "rtc/transport/peer_connection.h"

namespace kelto::rtc {

class MediaSession;

struct MediaPeerConnectionOptions {
  // Passed to PeerConnectionConfig (tests: loopback only).
  std::vector<std::string> localAddresses;
  bool loopbackOnly = false;
  IceTransportPolicy iceTransportPolicy = IceTransportPolicy::All;
  // Ends the ICE servers' host lookups when cancelled (see PeerConnectionConfig::cancel).
  Context cancel = Context::root();
  // Registered before the screen pacer, so it wraps the transport itself (tests use it to
  // lose packets on the way out). None in production.
  std::shared_ptr<InterceptorFactory> networkInterceptor;
  // How the screen pacer's runner waits; none: its own timed wait. Benchmarks wrap
  // waitScreenPacket to count the runner's waits.
  std::function<Status(const Context&, std::chrono::nanoseconds)> pacingWait;
  // The clock our sender reports are stamped on: give the one that round-trip times are
  // computed on (the peer's receiver reports echo these stamps). None: the system's steady
  // clock read as wall-clock time from when the connection is made.
  WallClockFn reportClock;
};

// A peer connection with the media part: one local video track at most.
class MediaPeerConnection {
 public:
  MediaPeerConnection(std::shared_ptr<PeerConnection> pc, std::shared_ptr<MediaSession> session);
  ~MediaPeerConnection();
  MediaPeerConnection(const MediaPeerConnection&) = delete;
  MediaPeerConnection& operator=(const MediaPeerConnection&) = delete;

  // Connection-state hook (replaces the previous one). Runs on the stack's network thread.
  void onConnectionState(std::function<void(PeerConnectionState)> hook);
  Status setRemoteOffer(SessionDescription offer);
  Status setRemoteOffer(std::string_view sdp);
  // Adds the track; its SSRC, first sequence number and first timestamp are random.
  Result<std::shared_ptr<RtpSender>> addTrack(std::shared_ptr<LocalSampleTrack> track);
  Result<std::string> createAnswer();
  Status setLocalDescription(const std::string& sdp);
  Status addRemoteCandidate(const CandidateInit& candidate);
  PeerConnectionState state() const;
  // Closes the connection, the interceptors and the sender (its readers fail). Safe twice.
  void close();

  PeerConnection& connection() { return *pc_; }

 private:
  std::shared_ptr<PeerConnection> pc_;
  std::shared_ptr<MediaSession> session_;
};

// The peer connection for one offer: the given ICE servers and options.iceTransportPolicy; the
// default codecs and abs-send-time; the screen pacer registered first (configured bitrate,
// pacing target, media generation, system clock, options.pacingWait), then the default
// interceptors (their reports on options.reportClock). Every local candidate goes to
// onLocalCandidate as its candidate object in JSON; the end of gathering is not reported. Data
// channels the peer opens go to onDataChannel.
Result<std::unique_ptr<MediaPeerConnection>> newPeerConnection(
    std::vector<IceServer> iceServers,
    std::function<void(const std::string& candidateJson)> onLocalCandidate,
    std::function<void(std::shared_ptr<DataChannel>)> onDataChannel, int configuredKbps,
    std::atomic<std::uint64_t>& mediaGeneration, std::function<std::int64_t()> pacingTargetKbps,
    MediaPeerConnectionOptions options = {});

}  // namespace kelto::rtc
