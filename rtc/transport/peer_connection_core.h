// The state of one peer connection, owned by the network thread. Internal to the stack: the
// public PeerConnection and DataChannel hand their calls over to it. Its data channels, their
// streams and DCEP are kept by a DataChannelRegistry (data_channel_registry.h).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rtc/transport/certificate.h"
#include "rtc/transport/data_channel_registry.h"
#include "rtc/transport/dtls_srtp_transport.h"
#include "rtc/transport/ice_transport.h"
#include "rtc/transport/media_sender.h"
#include "rtc/transport/network_thread.h"
#include "rtc/transport/peer_connection.h"
#include "rtc/transport/sctp_transport.h"
#include "rtc/transport/tls_turn_proxy.h"

namespace kelto::rtc {

class PeerConnectionCore : public std::enable_shared_from_this<PeerConnectionCore> {
 public:
  PeerConnectionCore(std::shared_ptr<NetworkThread> thread, Certificate cert,
                     PeerConnectionConfig config, IceTransport::Config ice,
                     std::vector<std::unique_ptr<TlsTurnProxy>> proxies);
  NetworkThread& thread() const { return *thread_; }

  struct Hooks {
    std::function<void(const CandidateInit&)> localCandidate;
    std::function<void()> gatheringComplete;
    std::function<void(PeerConnectionState)> connectionState;
    std::function<void(std::shared_ptr<DataChannel>)> dataChannel;
    std::function<void(std::span<const std::byte>, bool)> media;
  };
  // Any thread.
  template <class F>
  void setHook(F Hooks::*member, F hook) {
    std::lock_guard lock(mu_);
    hooks_.*member = std::move(hook);
  }
  PeerConnectionState state() const;
  // Any thread: protects and sends media once DTLS has its keys.
  MediaSender& mediaSender() const { return *media_; }

  // Network thread only.
  Status init();
  Status setRemoteOffer(SessionDescription offer);
  Result<std::string> createAnswer();
  Result<std::string> createOffer();
  Status setRemoteAnswer(const std::string& sdp);
  Status setLocalDescription(const std::string& sdp);
  Result<std::shared_ptr<DataChannel>> createDataChannel(dcep::Open params);
  Status addRemoteCandidate(const CandidateInit& c);
  // Any thread.
  std::uint64_t droppedRemoteCandidates() const {
    return droppedCandidates_.load(std::memory_order_relaxed);
  }
  Status sendOnChannel(std::uint16_t stream, std::uint32_t ppid, std::span<const std::byte> data,
                       const SctpTransport::SendOptions& options);
  void closeChannel(std::uint16_t stream);
  void close();

 private:
  // One ICE agent and the DTLS above it. One link serves every section of a BUNDLE group, and
  // our own offers; an offer without BUNDLE gets a second one for its second section.
  struct Link {
    std::unique_ptr<IceTransport> ice;
    std::unique_ptr<DtlsSrtpTransport> dtls;
    std::optional<OfferTransport> remote;  // the peer's side, once known
    std::string mid;                       // the mid and m-line index our candidates name
    int index = 0;
    bool iceConnected = false;  // ICE has connected once: DTLS may start
    bool quiet = false;         // ICE reports the peer unheard ("disconnected")
    bool gathered = false;
  };
  // Makes a link with its ICE agent, at the end of links_.
  Status addLink();
  // The link of index i, or none once it is gone (hooks hold indexes, not references).
  Link* link(std::size_t i) { return i < links_.size() ? &links_[i] : nullptr; }
  // The links that carry the data section and the video section (the first one when none
  // does, as when we offer).
  std::size_t dataLink() const;
  std::size_t mediaLink() const;
  // Stops the layers of links from `first` on and frees them on a later turn of the loop.
  void stopLinks(std::size_t first);
  void onIceState(std::size_t i, IceState s);
  Status createDtls(std::size_t i, DtlsTransport::Role role);
  // What our answer says of our side: the first link's credentials, and the second's if any.
  AnswerParams answerParams(VideoAnswerer* video) const;
  // Keeps the peer's transport for a link and gives its ICE agent the credentials.
  Status adoptRemote(std::size_t i, const OfferTransport& transport);
  // Hands a link's ICE agent the candidates written in the peer's description itself.
  void addDescribedCandidates(std::size_t i);
  // Adds one of the peer's candidates to the link's agent; one past the agent's bound is
  // counted as dropped.
  Status addCandidate(Link& l, const IceCandidate& c);
  // The link a trickled candidate belongs to; none for a section of no link of ours.
  std::optional<std::size_t> linkOfCandidate(const CandidateInit& c) const;
  void onDtlsConnected(std::size_t i);
  // Every link's DTLS is up and no ICE agent reports the peer unheard.
  bool allLinksUp() const;
  void onSctpConnected();
  void onFailure();
  void onSctpMessage(std::uint16_t stream, std::uint32_t ppid, std::vector<std::byte> message);
  void onStreamReset(std::uint16_t stream);
  void onSctpClosed();
  void setState(PeerConnectionState s);
  // Runs a hook later on the network thread, unless the connection has closed by then.
  template <class F, class... A>
  void emit(F Hooks::*member, A... args);

  std::shared_ptr<NetworkThread> thread_;
  Certificate cert_;
  PeerConnectionConfig config_;
  IceTransport::Config iceConfig_;
  // Declared before the layers: destroyed after the ICE agent that uses them.
  std::vector<std::unique_ptr<TlsTurnProxy>> proxies_;

  mutable std::mutex mu_;  // guards hooks_ and state_
  Hooks hooks_;
  PeerConnectionState state_ = PeerConnectionState::New;

  const std::shared_ptr<MediaSender> media_ = std::make_shared<MediaSender>();
  std::vector<Link> links_;
  std::unique_ptr<SctpTransport> sctp_;
  std::optional<SessionDescription> remote_;
  std::string localDescription_;  // our answer, or our offer
  std::optional<Offer> localOffer_;
  bool localSet_ = false;
  bool closed_ = false;
  // The data channels by stream; createDtls tells it our DTLS role on the data link, which
  // chooses their streams' parity.
  DataChannelRegistry channels_;
  std::atomic<std::uint64_t> droppedCandidates_{0};
};

}  // namespace kelto::rtc
