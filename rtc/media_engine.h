// The media part of the stack: codecs and header extensions we offer, the local sample track
// that packetizes whole encoded frames, the RTP sender with its RTCP reader, and the peer
// connection with media (`newPeerConnection`), built on PeerConnection's VideoAnswerer and
// SRTP send/receive seam.
//
// Outgoing path of the video track: packetizer → interceptor chain (last registered first,
// the screen pacer last) → SRTP → network. Incoming RTP/RTCP is handed from the network thread
// to the connection's one media thread (MediaLoop), runs through the chain's readers there
// (NACKs are answered there, past the pacer's waits), and parsed RTCP batches wait in the
// sender for readRtcp(). The same thread runs the interceptors' periodic RTCP, armed only for
// the streams that need it: sender reports once the track is bound, NACKs, receiver reports
// and transport-wide feedback once the peer's RTP arrives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/result.h"
#include "rtc/interceptor.h"
#include "rtc/peer_connection.h"
#include "rtc/rtp_codec.h"
#include "rtc/rtp_packetizer.h"
#include "rtc/screen_pacing.h"
#include "media/rtcp_feedback.h"
#include "media/sample.h"

namespace kelto::rtc {

class MediaEngine {
 public:
  // VP8 and H.264 (packetization mode 1, constrained baseline and baseline), each with
  // "goog-remb", "ccm fir", "nack" and "nack pli".
  Status registerDefaultCodecs();
  Status registerCodec(RtpCodecParameters codec);
  // A header extension for "video" or "audio".
  Status registerHeaderExtension(std::string uri, std::string_view kind);
  // Adds a feedback entry to every video codec (once).
  void registerVideoFeedback(const std::string& fb);

  const std::vector<RtpCodecParameters>& videoCodecs() const { return video_; }
  bool hasVideoExtension(std::string_view uri) const;

 private:
  std::vector<RtpCodecParameters> video_;
  std::vector<std::string> videoExtensions_;
  std::vector<std::string> audioExtensions_;
};

// The NACK responder and generator, receiver and sender reports, and transport-wide
// congestion-control feedback, with their feedback entries and header extensions. The reports
// read `reportClock` (see rtcp_reports.h).
Status registerDefaultInterceptors(MediaEngine& engine, InterceptorRegistry& registry,
                                   WallClockFn reportClock = {});

// A screen connection's media engine and interceptor chain: the default codecs and the
// abs-send-time extension; the interceptors of `network` (when given) first, then those of
// `pacer`, then the default interceptors (registerDefaultInterceptors), whose feedback entries
// and header extensions go to the engine; the reports read `reportClock`.
struct ScreenMediaSetup {
  std::shared_ptr<MediaEngine> engine;
  std::unique_ptr<InterceptorChain> chain;
};
Result<ScreenMediaSetup> newScreenMediaSetup(std::shared_ptr<InterceptorFactory> pacer,
                                             std::shared_ptr<InterceptorFactory> network = {},
                                             WallClockFn reportClock = {});

// The peer's RTP and RTCP once unprotected, handled on the connection's media thread: an RTCP
// compound packet goes through `rtcp` (the reader the chain returned); the first RTP packet of
// an SSRC binds it as a remote stream of `chain`, described by `describe` (the negotiated
// header extensions and feedback), and each packet of a bound stream goes to its reader. At
// most kMaxRemoteStreams SSRCs are bound; packets of others, and malformed packets, are
// dropped and counted.
class IncomingMedia {
 public:
  static constexpr std::size_t kMaxRemoteStreams = 16;

  IncomingMedia(Interceptor& chain, std::shared_ptr<RtcpReader> rtcp,
                std::function<void(StreamInfo&)> describe)
      : chain_(chain), rtcp_(std::move(rtcp)), describe_(std::move(describe)) {}

  void receive(std::span<const std::byte> packet, bool rtcp);
  std::uint64_t dropped() const { return dropped_; }

 private:
  Interceptor& chain_;
  std::shared_ptr<RtcpReader> rtcp_;
  std::function<void(StreamInfo&)> describe_;
  std::map<std::uint32_t, std::shared_ptr<RtpReader>> remote_;
  std::uint64_t dropped_ = 0;
};

// An interceptor factory from a function.
class FunctionInterceptorFactory final : public InterceptorFactory {
 public:
  explicit FunctionInterceptorFactory(std::function<Result<std::unique_ptr<Interceptor>>()> make)
      : make_(std::move(make)) {}
  Result<std::unique_ptr<Interceptor>> newInterceptor(std::string_view) override { return make_(); }

 private:
  std::function<Result<std::unique_ptr<Interceptor>>()> make_;
};

// Largest RTP payload: packets stay within 1200 bytes with room for the abs-send-time
// extension in either form.
inline constexpr std::size_t kRtpMtu = 1200;
inline constexpr std::size_t kMaxRtpPayload = kRtpMtu - 12 - 8;

// A local video track fed with whole samples. Until the connection binds it, samples are
// dropped without error (as before the peer has connected). Each sample advances the RTP
// timestamp by its duration at the codec's clock rate (kept exact over many samples).
class LocalSampleTrack final : public media::SampleTrack {
 public:
  LocalSampleTrack(RtpCodecCapability codec, std::string id, std::string streamId,
                   std::unique_ptr<Packetizer> packetizer)
      : codec_(std::move(codec)),
        id_(std::move(id)),
        streamId_(std::move(streamId)),
        packetizer_(std::move(packetizer)) {}

  Status WriteSample(media::MediaSample sample) override;

  const RtpCodecCapability& codec() const { return codec_; }
  const std::string& id() const { return id_; }
  const std::string& streamId() const { return streamId_; }

  // Used by the sender: the stream's SSRC, payload type, the writer of the interceptor chain
  // and the first sequence number and timestamp.
  void bind(std::uint32_t ssrc, std::uint8_t payloadType, std::shared_ptr<RtpWriter> writer,
            std::uint16_t firstSequence, std::uint32_t firstTimestamp);
  void unbind();

 private:
  RtpCodecCapability codec_;
  std::string id_;
  std::string streamId_;
  std::mutex mu_;  // one sample at a time
  std::unique_ptr<Packetizer> packetizer_;
  std::shared_ptr<RtpWriter> writer_;
  RtpHeader header_;
  std::uint32_t firstTimestamp_ = 0;
  std::int64_t elapsedNs_ = 0;
};

// Makes a track for "video/VP8" or "video/H264"; other types fail.
Result<std::shared_ptr<LocalSampleTrack>> newLocalSampleTrack(RtpCodecCapability codec,
                                                              std::string id, std::string streamId);

class RtpSender {
 public:
  struct Encoding {
    std::uint32_t ssrc = 0;
  };
  struct Parameters {
    std::vector<Encoding> encodings;
  };

  RtpSender(std::shared_ptr<LocalSampleTrack> track, std::uint32_t ssrc)
      : track_(std::move(track)), ssrc_(ssrc) {}

  Parameters getParameters() const { return {{Encoding{ssrc_}}}; }
  const std::shared_ptr<LocalSampleTrack>& track() const { return track_; }

  // The next batch of RTCP packets from the peer (one compound packet). Blocks; fails with
  // "rtp sender closed" once the sender or its connection is closed, or with the context's
  // error.
  Result<std::vector<media::RtcpPacket>> readRtcp(const Context& ctx);
  Result<std::vector<media::RtcpPacket>> readRtcp() { return readRtcp(ctx_); }

  // Hands a batch to readers; dropped when 256 batches are waiting.
  void deliver(std::vector<media::RtcpPacket> batch) { (void)batches_.trySend(std::move(batch)); }
  void close();

 private:
  std::shared_ptr<LocalSampleTrack> track_;
  std::uint32_t ssrc_;
  Context ctx_ = Context::root();
  Chan<std::vector<media::RtcpPacket>> batches_{256};
};

class MediaSession;

struct MediaPeerConnectionOptions {
  // Passed to PeerConnectionConfig (tests: loopback only).
  std::vector<std::string> localAddresses;
  bool loopbackOnly = false;
  IceTransportPolicy iceTransportPolicy = IceTransportPolicy::All;
  // Registered before the screen pacer, so it wraps the transport itself (tests use it to
  // lose packets on the way out). None in production.
  std::shared_ptr<InterceptorFactory> networkInterceptor;
  // How the screen pacer waits; none: waitScreenPacket. Benchmarks wrap it to tell the
  // pacer's intended waits from the path's own time.
  std::function<Status(const Context&, std::chrono::nanoseconds)> pacingWait;
  // The screen pacer's burst window (zero: one wait per packet).
  std::chrono::nanoseconds pacingBurst = kScreenBurstWindow;
  // The clock our sender reports are stamped on: give the one that round-trip times are
  // computed on (the peer's receiver reports echo these stamps). None: the system's steady
  // clock read as wall-clock time from when the connection is made.
  WallClockFn reportClock;
};

// The screen pacer's wait as the connection uses it: what the calling thread's MediaBurst holds
// is sent before it sleeps, so no packet waits for the pacer's next wake.
PacingWaitFn flushBurstsBeforeWaiting(PacingWaitFn wait);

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
// default codecs and
// abs-send-time; the screen pacer registered first (configured bitrate, pacing target, media
// generation, system clock, waitScreenPacket), then the default interceptors (their reports on
// options.reportClock). Every local candidate goes to onLocalCandidate as its candidate object in
// JSON; the end of gathering is not reported. Data channels the peer opens go to
// onDataChannel.
Result<std::unique_ptr<MediaPeerConnection>> newPeerConnection(
    std::vector<IceServer> iceServers,
    std::function<void(const std::string& candidateJson)> onLocalCandidate,
    std::function<void(std::shared_ptr<DataChannel>)> onDataChannel, int configuredKbps,
    std::atomic<std::uint64_t>& mediaGeneration, std::function<std::int64_t()> pacingTargetKbps,
    MediaPeerConnectionOptions options = {});

}  // namespace kelto::rtc
