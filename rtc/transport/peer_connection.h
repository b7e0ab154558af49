// The peer connection, composed from one layer per protocol: ICE (libnice) → DTLS with SRTP
// keys (OpenSSL, libsrtp2) → SCTP (usrsctp) → data channels (DCEP); one ICE agent and DTLS
// session serve every bundled section, and an offer without BUNDLE gets one per section (video
// and data). It answers a browser's
// offer (the product's side: ICE controlled, DTLS in the role the offer's setup leaves us; see
// createAnswer in sdp.h for the offer shapes it takes), or offers itself (createOffer,
// setRemoteAnswer, createDataChannel: ICE controlling, DTLS server for an answer with
// setup:active), as a technician's stand-in. Video is added by the media part through
// `VideoAnswerer` and the SRTP send/receive seam below.
//
// Threads: every method may be called from any thread except where noted; the work runs on
// the stack's network thread, and every hook runs there too, never while a lock of the stack
// is held. A hook may call back into the connection (close() included) but must not block
// waiting for another thread that is itself calling into this connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "rtc/parse/candidate.h"
#include "rtc/parse/ice_server_selection.h"
#include "rtc/parse/sdp.h"
#include "rtc/transport/data_channel.h"
#include "rtc/transport/ice_host_resolver.h"
#include "rtc/transport/srtp_session.h"

namespace kelto::rtc {

enum class IceTransportPolicy { All, Relay };

enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
const char* toString(PeerConnectionState s);

struct PeerConnectionConfig {
  std::vector<IceServer> iceServers;
  IceTransportPolicy iceTransportPolicy = IceTransportPolicy::All;
  // Gather only on these numeric local addresses (tests: {"127.0.0.1"}); empty: all interfaces.
  std::vector<std::string> localAddresses;
  // Use only loopback remote candidates (tests keep every packet on the machine).
  bool loopbackOnly = false;
  // Fills the answer's video section; none rejects video sections.
  std::shared_ptr<VideoAnswerer> videoAnswerer;
  // SRTP profiles we offer in the DTLS handshake, preferred first.
  std::vector<SrtpProfile> srtpProfiles = {SrtpProfile::AeadAes128Gcm,
                                           SrtpProfile::Aes128CmSha1_80};
  // The largest data-channel message we accept, announced in the answer.
  std::uint32_t maxMessageSize = 262144;
  // When we offer: add a receive-only video section (see OfferParams::receiveVideo).
  bool offerReceiveVideo = false;
  // Off: the association refuses the peer's stream resets, so a channel the peer closes stays
  // open here and can still be sent on: a viewer that never lets a stream go (the hostile peer
  // of the fault tests).
  bool acceptStreamResets = true;
  // The ICE servers' host names are looked up all at once by `hostResolver` (none: the
  // system's), and create() waits for them at most `hostLookupTimeout` on `clock` (none: the
  // steady system clock). A host that does not resolve in time loses its own servers only.
  // The peer's consent to our traffic (30 s, IceConsent) runs on the same clock.
  std::shared_ptr<IceHostResolver> hostResolver;
  std::chrono::milliseconds hostLookupTimeout = kIceHostLookupTimeout;
  Clock* clock = nullptr;
  // Cancelling it ends the lookups at once, and create() then fails with kCanceled.
  Context cancel = Context::root();
  // Where the stack says what it left out without failing (an ICE server whose host did not
  // resolve: the host and why, never a credential; data dropped on a closing data channel or a
  // stream without one; the peer's candidates past the bound), on the network thread or the
  // caller's. None: GLib's log, as a warning of the domain "kelto-rtc" (on standard error).
  std::function<void(const std::string&)> log;
};

class PeerConnectionCore;

class PeerConnection {
  // Lets create() use make_unique while nothing else constructs one.
  struct Private {
    explicit Private() = default;
  };

 public:
  // Resolves the ICE servers' host names (the calling thread waits, within the configured
  // deadline or until the config's context is cancelled), makes a fresh certificate and the ICE
  // agent. Unusable ICE server URLs are an error; a server whose host does not resolve in time
  // is left out (and logged).
  static Result<std::unique_ptr<PeerConnection>> create(PeerConnectionConfig config);
  PeerConnection(Private, std::shared_ptr<PeerConnectionCore> core) : core_(std::move(core)) {}
  // Closes the connection.
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Hooks: set them before setRemoteOffer.
  // A local candidate, in its JSON object form (usernameFragment null).
  void onLocalCandidate(std::function<void(const CandidateInit&)> hook);
  void onGatheringComplete(std::function<void()> hook);
  void onConnectionState(std::function<void(PeerConnectionState)> hook);
  void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> hook);
  // Unprotected RTP/RTCP from the peer, for the media part.
  void onMedia(std::function<void(std::span<const std::byte>, bool rtcp)> hook);

  // Answering: the peer's offer, then our answer.
  Status setRemoteOffer(SessionDescription offer);
  // The same for an offer not parsed yet.
  Status setRemoteOffer(std::string_view sdp);
  Result<std::string> createAnswer();
  // Offering: our offer, then (after setLocalDescription) the peer's answer, which starts DTLS
  // in the role it leaves us.
  Result<std::string> createOffer();
  Status setRemoteAnswer(const std::string& sdp);
  // Applies our answer or offer (as returned by createAnswer/createOffer) and starts gathering
  // candidates. The local-candidate hook may run before this call returns to its caller: send
  // the description to the peer first when it must arrive before the candidates.
  Status setLocalDescription(const std::string& sdp);
  // Opens a channel of ours (after setRemoteAnswer, on a stream of our DTLS role's parity):
  // connecting until the peer acknowledges it, then open (its open hook runs).
  Result<std::shared_ptr<DataChannel>> createDataChannel(dcep::Open params);
  // A remote candidate; an empty "candidate" marks the end of the peer's candidates.
  Status addRemoteCandidate(const CandidateInit& candidate);

  // Protects and sends one RTP or RTCP packet (after the DTLS handshake). Runs on the calling
  // thread: the packet goes to the socket before the call returns.
  Status sendMedia(std::span<const std::byte> packet, bool rtcp);
  // The same for a packet made of pieces laid end to end (header, payload), copied once.
  Status sendMedia(std::span<const std::span<const std::byte>> pieces, bool rtcp);
  // Media packets sent, and those that failed (not protected or not taken by the socket).
  std::uint64_t sentMediaPackets() const;
  std::uint64_t failedMediaPackets() const;
  // The peer's candidates dropped past IceTransport::kMaxRemoteCandidates (written in its
  // description or trickled); the first is logged, once per connection.
  std::uint64_t droppedRemoteCandidates() const;

  PeerConnectionState state() const;
  // Closes every channel, the association, DTLS and ICE. The state hook reports "closed";
  // no hook runs afterwards. Safe to call twice.
  void close();

 private:
  std::shared_ptr<PeerConnectionCore> core_;
};

}  // namespace kelto::rtc
