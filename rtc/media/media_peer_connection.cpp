/*
 * Joins a peer connection to a media session that holds the interceptor chain, the one outgoing
 * video track and the media thread. newPeerConnection() builds the session, creates the connection
 * with it as video answerer, then attaches the two. The track must be added before the session is
 * asked for its video answer; answerVideo() stores the negotiated values, and the next Connected
 * state binds the track with them. Outgoing packets then run through the chain to TransportLink,
 * while incoming ones are copied to the media thread. mu_ guards the negotiation and binding state
 * and is released before the chain or the user's hook is called.
 */
#include "rtc/media/media_peer_connection.h"

#include <openssl/rand.h>

#include <array>
#include <mutex>
#include <optional>

#include "rtc/media/incoming_media.h"
#include "rtc/media/media_loop.h"
#include "rtc/media/screen_video_answer.h"
#include "rtc/parse/rtp_codec.h"
#include "rtc/rtp/rtcp.h"
#include "rtc/transport/media_sender.h"

namespace kelto::rtc {
namespace {

// The random bytes are written straight over `v`, so T must be a plain type for which any bit
// pattern is a value, such as the unsigned integers used here.
template <class T>
T randomValue() {
  T v{};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
    v = static_cast<T>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return v;
}

// Hands each packet to the connection, which protects and sends it on the calling thread;
// fails once detached or once the connection is gone. No lock is held across the send: the
// link only refers to the connection, whose owner keeps it until the session is closed.
class TransportLink {
 public:
  explicit TransportLink(std::weak_ptr<PeerConnection> pc) : pc_(std::move(pc)) {}
  Status send(std::span<const std::span<const std::byte>> pieces, bool rtcp) {
    // detach() stops later sends but does not wait for one already past this check.
    if (detached_.load(std::memory_order_acquire)) return kConnectionClosed;
    // The local shared_ptr keeps the connection alive until sendMedia() returns.
    const std::shared_ptr<PeerConnection> pc = pc_.lock();
    if (!pc) return kConnectionClosed;
    return pc->sendMedia(pieces, rtcp);
  }
  void detach() { detached_.store(true, std::memory_order_release); }

 private:
  const std::weak_ptr<PeerConnection> pc_;
  std::atomic<bool> detached_{false};
};

// The innermost writer, which the chain's interceptors wrap: what arrives here has already passed
// their wrappers.
class TransportRtpWriter final : public RtpWriter {
 public:
  explicit TransportRtpWriter(std::shared_ptr<TransportLink> link) : link_(std::move(link)) {}
  Result<std::size_t> write(const RtpHeader& h, const RtpPayload& p, RtpAttributes&) override {
    // The header is marshalled on the stack; the connection copies the pieces once.
    std::array<std::byte, kMaxHeaderBytes> header;
    const std::size_t headerSize = h.marshalSize();
    // With 15 CSRCs and 8 extensions the limit is 12 + 60 + 4 + 144 + 4 = 224 bytes. The size must
    // be checked before marshalTo() writes into the fixed array.
    if (headerSize > header.size()) return makeError("rtp header too large");
    h.marshalTo(header);
    const std::array<std::span<const std::byte>, 3> pieces{
        std::span<const std::byte>(header.data(), headerSize), p.prefix, p.body};
    if (Status s = link_->send(pieces, false); !s) return s.error();
    // A 20-byte header with a 1000-byte payload returns 1020.
    return headerSize + p.size();
  }

 private:
  // Fixed header, 15 CSRCs, extension block with 8 extensions of 16 bytes and padding.
  static constexpr std::size_t kMaxHeaderBytes =
      12 + 4 * RtpHeader::kMaxCsrcs + 4 + RtpHeader::kMaxExtensions * (2 + 16) + 4;
  std::shared_ptr<TransportLink> link_;
};

class TransportRtcpWriter final : public RtcpWriter {
 public:
  explicit TransportRtcpWriter(std::shared_ptr<TransportLink> link) : link_(std::move(link)) {}
  Status write(std::vector<std::byte> compound) override {
    // The span only views `compound`, which lives until send() has returned, so no copy is needed
    // here.
    const std::span<const std::byte> packet(compound);
    return link_->send(std::span<const std::span<const std::byte>>(&packet, 1), true);
  }

 private:
  std::shared_ptr<TransportLink> link_;
};

}  // namespace

// ---- MediaSession ----

class MediaSession final : public VideoAnswerer, public std::enable_shared_from_this<MediaSession> {
 public:
  MediaSession(std::shared_ptr<MediaEngine> engine, std::unique_ptr<InterceptorChain> chain,
               Clock& clock = systemClock())
      : engine_(std::move(engine)), chain_(std::move(chain)), loop_(clock) {
    // Interceptors must get their scheduler before any bind call. Timers armed from now on wait
    // until attach() starts the loop.
    chain_->useScheduler(loop_.scheduler());
  }
  ~MediaSession() override { close(); }

  // Call it once, on a session already owned by a shared_ptr, since weak_from_this() would be
  // empty otherwise; that is why this is not part of the constructor. It must also precede the
  // first connectionState(), because bindTrack() hands link_ to the RTP writer.
  void attach(const std::shared_ptr<PeerConnection>& pc) {
    link_ = std::make_shared<TransportLink>(pc);
    rtcpWriter_ = chain_->bindRTCPWriter(std::make_shared<TransportRtcpWriter>(link_));
    struct Sink final : RtcpReader {
      // Weak because the session owns incoming_, whose reader leads to this sink; a shared pointer
      // would close a cycle and keep the session alive.
      std::weak_ptr<MediaSession> session;
      void read(std::span<const std::byte>, std::span<const RtcpMessage> packets) override {
        auto s = session.lock();
        if (!s) return;
        std::vector<media::RtcpPacket> batch;
        batch.reserve(packets.size());
        for (const auto& m : packets)
          batch.push_back(toFeedback(m));
        // Before a track is added there is no sender, and the batch is dropped.
        if (auto sender = s->sender()) sender->deliver(std::move(batch));
      }
    };
    auto sink = std::make_shared<Sink>();
    sink->session = weak_from_this();
    // The callback gives a stream's description the extensions and feedback that answerVideo()
    // stored. It takes mu_ because it runs on the media thread, while an answer may be made on
    // another.
    incoming_ = std::make_unique<IncomingMedia>(*chain_, chain_->bindRTCPReader(sink),
                                                [this](StreamInfo& info) {
                                                  std::lock_guard lock(mu_);
                                                  info.headerExtensions = extensions_;
                                                  info.rtcpFeedback = feedback_;
                                                });
    // Started last, since the thread uses incoming_ as soon as a packet is queued.
    loop_.start(
        [this](MediaLoop::Packet& packet) { incoming_->receive(packet.data, packet.rtcp); });
  }

  // From the network thread: a copy goes to the media thread.
  void incoming(std::span<const std::byte> packet, bool rtcp) {
    (void)loop_.post(MediaLoop::Packet{std::vector<std::byte>(packet.begin(), packet.end()), rtcp});
  }

  void connectionState(PeerConnectionState s) {
    // Binding comes before the hook, so a user told of Connected finds the track already bound if
    // there was one to bind.
    if (s == PeerConnectionState::Connected) bindTrack();
    std::function<void(PeerConnectionState)> hook;
    {
      std::lock_guard lock(mu_);
      // Copied under the lock and called without it, so the hook may itself call setStateHook(),
      // addTrack() or close(), which take mu_.
      hook = userStateHook_;
    }
    if (hook) hook(s);
  }

  void setStateHook(std::function<void(PeerConnectionState)> hook) {
    std::lock_guard lock(mu_);
    userStateHook_ = std::move(hook);
  }

  Result<std::shared_ptr<RtpSender>> addTrack(std::shared_ptr<LocalSampleTrack> track) {
    std::lock_guard lock(mu_);
    if (closed_) return makeError("peer connection closed");
    // One track for the life of the session: sender_ is not reset, even by close().
    if (sender_) return makeError("a video track was added already");
    if (!track) return makeError("no track");
    std::uint32_t ssrc = 0;
    // Zero is drawn again, so a sender does not get the SSRC that StreamInfo has by default.
    while (ssrc == 0)
      ssrc = randomValue<std::uint32_t>();
    sender_ = std::make_shared<RtpSender>(std::move(track), ssrc);
    return sender_;
  }

  std::shared_ptr<RtpSender> sender() {
    std::lock_guard lock(mu_);
    return sender_;
  }

  // Without a track, or when no answer can be made for the offered section, returns nullopt and
  // leaves the stored values and answered_ as they were. After a success, bindTrack() may go
  // ahead.
  std::optional<VideoSectionAnswer> answerVideo(const SdpMedia& offered) override {
    std::lock_guard lock(mu_);
    if (!sender_) return std::nullopt;
    // The track is named by stream id, a space and track id: "desk" and "main" give "desk main".
    // The SSRC passed along is the one bindTrack() later sends with.
    const auto& track = sender_->track();
    auto answer =
        answerScreenVideo(*engine_,
                          ScreenVideoTrack{track->codec(), track->streamId() + " " + track->id(),
                                           sender_->getParameters().encodings[0].ssrc, cname_},
                          offered);
    if (!answer) return std::nullopt;
    extensions_ = std::move(answer->extensions);
    payloadType_ = answer->payloadType;
    feedback_ = std::move(answer->feedback);
    answered_ = true;
    return std::move(answer->section);
  }

  // Shuts down from the outside in: no more sends, then no more media thread, then the track and
  // sender, and the chain last, because the earlier steps still call it. Later calls return at
  // once.
  void close() {
    std::shared_ptr<RtpSender> sender;
    bool unbind = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      // True only for a finished binding. If none was begun there is nothing to undo, and during
      // one bound_ and binding_ are both true, which gives false.
      sender = sender_;
      // A binding in progress is undone by bindTrack itself.
      unbind = bound_ && !binding_;
    }
    // Null when the connection could not be created and attach() never ran.
    if (link_) link_->detach();
    // No packet or timer runs after this: the interceptors and the link may go.
    loop_.stop();
    if (sender) {
      // Cancel waiting writes first, so that the track's current sample ends quickly.
      if (unbind) chain_->unbindLocalStream(streamInfo_);
      sender->track()->unbind();
      sender->close();
    }
    (void)chain_->close();
  }

 private:
  // Binds the track to the chain once the connection is up. The interceptors and the track are
  // called with no lock held; close() during the binding leaves the undoing to it.
  void bindTrack() {
    std::shared_ptr<LocalSampleTrack> track;
    {
      std::lock_guard lock(mu_);
      // Returning here leaves bound_ unset, so a Connected state that comes before the track or
      // the answer does not prevent a later one from binding.
      if (bound_ || closed_ || !sender_ || !answered_) return;
      // Set under the same lock as the check, so a second Connected state cannot start another
      // binding while the first is still running without the lock.
      bound_ = true;
      binding_ = true;
      track = sender_->track();
      streamInfo_.id = track->id();
      streamInfo_.ssrc = sender_->getParameters().encodings[0].ssrc;
      streamInfo_.payloadType = payloadType_;
      streamInfo_.mimeType = track->codec().mimeType;
      streamInfo_.clockRate = track->codec().clockRate;
      streamInfo_.fmtpLine = track->codec().sdpFmtpLine;
      streamInfo_.headerExtensions = extensions_;
      streamInfo_.rtcpFeedback = feedback_;
    }
    // streamInfo_ is written once, above; close() reads it only after the binding ends.
    auto writer =
        chain_->bindLocalStream(&streamInfo_, std::make_shared<TransportRtpWriter>(link_));
    track->bind(streamInfo_.ssrc, streamInfo_.payloadType, std::move(writer),
                randomValue<std::uint16_t>(), randomValue<std::uint32_t>());
    bool undo = false;
    {
      // Clearing binding_ and reading closed_ in one locked step leaves the chain's unbinding to
      // exactly one side: a close() before this point is seen here and undone below, and a later
      // one finds binding_ false and unbinds by itself.
      std::lock_guard lock(mu_);
      binding_ = false;
      undo = closed_;
    }
    if (undo) {
      chain_->unbindLocalStream(streamInfo_);
      track->unbind();
    }
  }

  std::shared_ptr<MediaEngine> engine_;
  std::unique_ptr<InterceptorChain> chain_;
  // Shared with both transport writers, so one detach() also stops a writer that an interceptor
  // still holds.
  std::shared_ptr<TransportLink> link_;
  std::shared_ptr<RtcpWriter> rtcpWriter_;
  // RTCP goes through the chain's readers (NACKs are answered there); the first RTP of a
  // remote stream binds it, which arms the receive-side timers. Media thread only.
  std::unique_ptr<IncomingMedia> incoming_;

  std::mutex mu_;
  std::function<void(PeerConnectionState)> userStateHook_;
  std::shared_ptr<RtpSender> sender_;
  // Made once per session, so repeated answers carry the same name.
  std::string cname_ = "kelto-" + std::to_string(randomValue<std::uint32_t>());
  std::vector<RtpHeaderExtensionParameter> extensions_;
  std::vector<std::string> feedback_;
  std::uint8_t payloadType_ = 0;
  bool answered_ = false;
  bool bound_ = false;
  bool binding_ = false;
  bool closed_ = false;
  // A member and not a local of bindTrack(), because the chain is given its address and close()
  // needs the same description to unbind.
  StreamInfo streamInfo_;
  // Last, so that it stops first: its thread uses everything above.
  MediaLoop loop_;
};

// ---- MediaPeerConnection ----

MediaPeerConnection::MediaPeerConnection(std::shared_ptr<PeerConnection> pc,
                                         std::shared_ptr<MediaSession> session)
    : pc_(std::move(pc)), session_(std::move(session)) {}

// Closing again after an explicit close() is normal, so both closes below must tolerate a repeated
// call.
MediaPeerConnection::~MediaPeerConnection() {
  close();
}

void MediaPeerConnection::onConnectionState(std::function<void(PeerConnectionState)> hook) {
  session_->setStateHook(std::move(hook));
}

Status MediaPeerConnection::setRemoteOffer(SessionDescription offer) {
  return pc_->setRemoteOffer(std::move(offer));
}

Status MediaPeerConnection::setRemoteOffer(std::string_view sdp) {
  return pc_->setRemoteOffer(sdp);
}

// To be called before the session is asked for its video answer, which it declines while it has no
// track.
Result<std::shared_ptr<RtpSender>> MediaPeerConnection::addTrack(
    std::shared_ptr<LocalSampleTrack> track) {
  return session_->addTrack(std::move(track));
}

Result<std::string> MediaPeerConnection::createAnswer() {
  return pc_->createAnswer();
}

Status MediaPeerConnection::setLocalDescription(const std::string& sdp) {
  return pc_->setLocalDescription(sdp);
}

Status MediaPeerConnection::addRemoteCandidate(const CandidateInit& candidate) {
  return pc_->addRemoteCandidate(candidate);
}

PeerConnectionState MediaPeerConnection::state() const {
  return pc_->state();
}

// The connection goes first and is still owned by pc_ while the session shuts down, as
// TransportLink relies on.
void MediaPeerConnection::close() {
  pc_->close();
  session_->close();
}

// ---- newPeerConnection ----

Result<std::unique_ptr<MediaPeerConnection>> newPeerConnection(
    std::vector<IceServer> iceServers,
    std::function<void(const std::string& candidateJson)> onLocalCandidate,
    std::function<void(std::shared_ptr<DataChannel>)> onDataChannel, int configuredKbps,
    std::atomic<std::uint64_t>& mediaGeneration, std::function<std::int64_t()> pacingTargetKbps,
    MediaPeerConnectionOptions options) {
  // The pacing factory's lambda holds `mediaGeneration` by reference, so the caller's counter must
  // outlive the chain built here.
  auto setup = newScreenMediaSetup(
      std::make_shared<screenPacingFactory>(
          configuredKbps, std::move(pacingTargetKbps),
          [&mediaGeneration] { return mediaGeneration.load(); },
          [] { return std::chrono::system_clock::now(); }, std::move(options.pacingWait)),
      std::move(options.networkInterceptor), std::move(options.reportClock));
  if (!setup) return setup.error();

  PeerConnectionConfig config;
  config.iceServers = std::move(iceServers);
  config.iceTransportPolicy = options.iceTransportPolicy;
  config.localAddresses = std::move(options.localAddresses);
  config.loopbackOnly = options.loopbackOnly;
  config.cancel = options.cancel;
  auto session = std::make_shared<MediaSession>(setup->engine, std::move(setup->chain));
  // The connection gets the session before attach() has run, so answerVideo() must not depend on
  // link_ or the media thread.
  config.videoAnswerer = session;
  auto pc = PeerConnection::create(std::move(config));
  if (!pc) {
    // No MediaPeerConnection will exist to close the session, so it is closed here, before
    // attach() and with no thread started.
    session->close();
    return pc.error();
  }
  std::shared_ptr<PeerConnection> connection = std::move(*pc);
  // Before the hooks are installed, because they lead into incoming() and connectionState(), which
  // use what attach() sets up.
  session->attach(connection);
  // The hooks hold the session weakly, as its link holds the connection, so a callback that comes
  // after the session is gone does nothing.
  std::weak_ptr<MediaSession> weak = session;
  connection->onMedia([weak](std::span<const std::byte> packet, bool rtcp) {
    if (auto s = weak.lock()) s->incoming(packet, rtcp);
  });
  connection->onConnectionState([weak](PeerConnectionState st) {
    if (auto s = weak.lock()) s->connectionState(st);
  });
  connection->onLocalCandidate([send = std::move(onLocalCandidate)](const CandidateInit& c) {
    // An empty candidate, which marks the end of candidates in WebRTC, is not passed on, and a
    // missing callback is allowed.
    if (send && !c.candidate.empty()) send(candidateInitJson(c));
  });
  connection->onDataChannel(std::move(onDataChannel));
  return std::make_unique<MediaPeerConnection>(std::move(connection), std::move(session));
}

}  // namespace kelto::rtc
