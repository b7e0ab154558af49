// The state of one peer connection, owned by the network thread. Internal to the stack: the
// public PeerConnection and DataChannel hand their calls over to it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rtc/certificate.h"
#include "rtc/dtls_srtp_transport.h"
#include "rtc/ice_transport.h"
#include "rtc/media_sender.h"
#include "rtc/network_thread.h"
#include "rtc/peer_connection.h"
#include "rtc/sctp_transport.h"
#include "rtc/tls_turn_proxy.h"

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
  Status setRemoteOffer(const std::string& sdp);
  Result<std::string> createAnswer();
  Result<std::string> createOffer();
  Status setRemoteAnswer(const std::string& sdp);
  Status setLocalDescription(const std::string& sdp);
  Result<std::shared_ptr<DataChannel>> createDataChannel(dcep::Open params);
  Status addRemoteCandidate(const CandidateInit& c);
  Status sendOnChannel(std::uint16_t stream, std::uint32_t ppid, std::span<const std::byte> data,
                       const SctpTransport::SendOptions& options);
  void closeChannel(std::uint16_t stream);
  void close();

 private:
  void onIceState(IceState s);
  Status createDtls(DtlsTransport::Role role);
  // Keeps the peer's checked description and transport, and gives ICE its credentials.
  Status adoptRemote(SessionDescription description, const OfferTransport& transport);
  // Hands ICE the candidates written in the peer's description itself.
  void addDescribedCandidates();
  void onDtlsConnected();
  void onSctpConnected();
  void openChannel(const std::shared_ptr<DataChannel>& channel);
  void onFailure();
  void onSctpMessage(std::uint16_t stream, std::uint32_t ppid, std::vector<std::byte> message);
  void onDcep(std::uint16_t stream, std::span<const std::byte> message);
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
  std::unique_ptr<IceTransport> ice_;
  std::unique_ptr<DtlsSrtpTransport> dtls_;
  std::unique_ptr<SctpTransport> sctp_;
  std::optional<SessionDescription> remote_;
  std::optional<OfferTransport> remoteTransport_;
  std::string localDescription_;  // our answer, or our offer
  std::optional<Offer> localOffer_;
  // The mid and m-line index our candidates name: the first bundled section.
  std::string candidateMid_;
  int candidateIndex_ = 0;
  DtlsTransport::Role dtlsRole_ = DtlsTransport::Role::Client;
  std::uint16_t nextStream_ = 0;
  bool localSet_ = false;
  bool iceConnected_ = false;
  bool closed_ = false;
  std::map<std::uint16_t, std::shared_ptr<DataChannel>> channels_;
};

}  // namespace kelto::rtc
