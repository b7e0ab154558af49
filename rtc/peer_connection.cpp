/*
 * Runs a connection as a stack of ICE, DTLS-SRTP and SCTP layers owned by one core object.
 * PeerConnection is a thin front: signalling calls run on the network thread through invoke, while
 * state() and the media sender are reached straight from the caller's thread. Answering goes
 * setRemoteOffer, createAnswer, setLocalDescription; offering goes createOffer,
 * setLocalDescription, setRemoteAnswer. Once ICE connects it starts DTLS, and DTLS starts SCTP if
 * a data section was agreed. mu_ guards the connection state and the hooks, which callers may
 * touch from other threads.
 */
#include "rtc/peer_connection.h"

#include <glib.h>

#include <algorithm>
#include <string_view>

#include <charconv>

#include "rtc/peer_connection_core.h"

namespace kelto::rtc {
namespace {

// A host name as the log shows it: control characters are not written as they are.
std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // The cast matters where char is signed: the bytes of a UTF-8 name would be negative, compare
    // below 0x20 and all turn into question marks.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

void logWarning(const std::string& text) {
  // The text goes in as an argument, so a percent sign in a host name is not read as a format.
  g_log("kelto-rtc", G_LOG_LEVEL_WARNING, "%s", text.c_str());
}

// Stands in for the media part when the offer is checked before a track exists: it takes
// every video section with a codec, so the transport chosen then is the one the answer uses.
class AnyVideo : public VideoAnswerer {
 public:
  // Answers with the first format that is a whole number and maps to a codec. One codec is enough,
  // because the probe only needs the section to count as accepted.
  std::optional<VideoSectionAnswer> answerVideo(const SdpMedia& offered) override {
    for (const auto& f : offered.formats) {
      int pt = 0;
      auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), pt);
      if (ec != std::errc() || end != f.data() + f.size()) continue;
      if (auto c = offered.codec(pt)) {
        VideoSectionAnswer a;
        a.codecs.push_back(std::move(*c));
        return a;
      }
    }
    return std::nullopt;
  }
};

}  // namespace

const char* toString(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::New:
      return "new";
    case PeerConnectionState::Connecting:
      return "connecting";
    case PeerConnectionState::Connected:
      return "connected";
    case PeerConnectionState::Disconnected:
      return "disconnected";
    case PeerConnectionState::Failed:
      return "failed";
    case PeerConnectionState::Closed:
      return "closed";
  }
  return "new";
}

// Prepares everything that can fail before a PeerConnection exists: URLs, host addresses, TLS
// proxies, certificate and ICE. A bad URL or a proxy that does not start ends the call with an
// error, while a host that does not resolve only costs its own URLs.
Result<std::unique_ptr<PeerConnection>> PeerConnection::create(PeerConnectionConfig config) {
  IceTransport::Config ice;
  std::vector<std::unique_ptr<TlsTurnProxy>> proxies;
  ice.relayOnly = config.iceTransportPolicy == IceTransportPolicy::Relay;
  ice.localAddresses = config.localAddresses;
  ice.loopbackOnly = config.loopbackOnly;

  // Every URL is read first (one that cannot be used fails the connection), then every
  // distinct host is looked up at once, within one deadline.
  struct ServerUrl {
    const IceServer* server;
    IceServerUrl url;
    std::size_t host;  // index into hosts
  };
  std::vector<ServerUrl> urls;
  std::vector<std::string> hosts;
  for (const auto& server : config.iceServers) {
    for (const auto& u : server.urls) {
      auto url = parseIceServerUrl(u);
      if (!url) return url.error();
      auto known = std::find(hosts.begin(), hosts.end(), url->host);
      // Hosts are kept once each, so a stun and a turn URL on the same name share one lookup.
      if (known == hosts.end()) known = hosts.insert(hosts.end(), url->host);
      // The host is stored as an index because hosts may still grow and move its elements. The
      // server pointer refers into config, so these entries are usable only until config is moved
      // into the core.
      urls.push_back({&server, std::move(*url), static_cast<std::size_t>(known - hosts.begin())});
    }
  }
  // The system resolver answers on the network thread: it runs from here on.
  auto thread = NetworkThread::acquire();
  const auto resolver = config.hostResolver ? config.hostResolver : systemIceHostResolver();
  // The results stand in the order of hosts, so one index serves both.
  const auto addresses = resolveIceHosts(*resolver, hosts,
                                         config.clock ? *config.clock : systemClock(),
                                         config.hostLookupTimeout);
  const std::function<void(const std::string&)> log = config.log ? config.log : logWarning;
  for (std::size_t h = 0; h < hosts.size(); ++h) {
    // Not an error: the connection can still work through the remaining servers or directly, so
    // the loss is only logged.
    if (addresses[h]) continue;
    const auto uses = std::count_if(urls.begin(), urls.end(),
                                    [h](const ServerUrl& u) { return u.host == h; });
    log("ice server host " + printable(hosts[h]) + " not resolved (" +
        addresses[h].error().message + "): its " + std::to_string(uses) +
        (uses == 1 ? " url is" : " urls are") + " left out");
  }

  for (const auto& [server, url, host] : urls) {
    const auto& address = addresses[host];
    if (!address) continue;
    IceRelay relay{url, *address, url.port, server->username, server->credential, false};
    if (url.scheme == IceServerUrl::Scheme::Stun) {
      ice.stunServers.push_back(std::move(relay));
      continue;
    }
    if (url.scheme == IceServerUrl::Scheme::Turns) {
      auto proxy = TlsTurnProxy::start({url.host, *address, url.port});
      if (!proxy) return proxy.error();
      relay.address = "127.0.0.1";
      relay.port = (*proxy)->port();
      relay.throughTlsProxy = true;
      // The core takes these over with the ICE configuration, since the relays stop working once
      // their proxies are gone.
      proxies.push_back(std::move(*proxy));
    }
    ice.turnServers.push_back(std::move(relay));
  }
  auto cert = Certificate::generate();
  if (!cert) return cert.error();
  auto core = std::make_shared<PeerConnectionCore>(thread, std::move(*cert), std::move(config),
                                                   std::move(ice), std::move(proxies));
  // Kept out of the constructor because the hooks it installs lead to emit, and weak_from_this is
  // empty until a shared_ptr owns the core. It runs on the network thread, and so does the cleanup
  // when it fails.
  if (auto s = thread->invoke([&] { return core->init(); }); !s) {
    thread->invoke([&] { core->close(); });
    return s.error();
  }
  return std::make_unique<PeerConnection>(Private{}, std::move(core));
}

// Closing twice is harmless: the core returns at once if it was closed before.
PeerConnection::~PeerConnection() {
  close();
}

void PeerConnection::onLocalCandidate(std::function<void(const CandidateInit&)> hook) {
  core_->setHook(&PeerConnectionCore::Hooks::localCandidate, std::move(hook));
}
void PeerConnection::onGatheringComplete(std::function<void()> hook) {
  core_->setHook(&PeerConnectionCore::Hooks::gatheringComplete, std::move(hook));
}
void PeerConnection::onConnectionState(std::function<void(PeerConnectionState)> hook) {
  core_->setHook(&PeerConnectionCore::Hooks::connectionState, std::move(hook));
}
void PeerConnection::onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> hook) {
  core_->setHook(&PeerConnectionCore::Hooks::dataChannel, std::move(hook));
}
void PeerConnection::onMedia(std::function<void(std::span<const std::byte>, bool)> hook) {
  core_->setHook(&PeerConnectionCore::Hooks::media, std::move(hook));
}

// Like the other signalling calls, this waits for the network thread and hands back its result.
// That is why the lambda may capture the arguments by reference.
Status PeerConnection::setRemoteOffer(const std::string& sdp) {
  return core_->thread().invoke([&] { return core_->setRemoteOffer(sdp); });
}
Result<std::string> PeerConnection::createAnswer() {
  return core_->thread().invoke([&] { return core_->createAnswer(); });
}
Result<std::string> PeerConnection::createOffer() {
  return core_->thread().invoke([&] { return core_->createOffer(); });
}
Status PeerConnection::setRemoteAnswer(const std::string& sdp) {
  return core_->thread().invoke([&] { return core_->setRemoteAnswer(sdp); });
}
Result<std::shared_ptr<DataChannel>> PeerConnection::createDataChannel(dcep::Open params) {
  return core_->thread().invoke([&] { return core_->createDataChannel(std::move(params)); });
}
Status PeerConnection::setLocalDescription(const std::string& sdp) {
  return core_->thread().invoke([&] { return core_->setLocalDescription(sdp); });
}
Status PeerConnection::addRemoteCandidate(const CandidateInit& candidate) {
  return core_->thread().invoke([&] { return core_->addRemoteCandidate(candidate); });
}
// Goes to the media sender without a turn on the network thread, so packets do not wait for
// signalling work.
Status PeerConnection::sendMedia(std::span<const std::byte> packet, bool rtcp) {
  return core_->mediaSender().send(packet, rtcp);
}
Status PeerConnection::sendMedia(std::span<const std::span<const std::byte>> pieces, bool rtcp) {
  return core_->mediaSender().send(pieces, rtcp);
}
std::uint64_t PeerConnection::sentMediaPackets() const {
  return core_->mediaSender().sentPackets();
}
std::uint64_t PeerConnection::failedMediaPackets() const {
  return core_->mediaSender().failedPackets();
}
PeerConnectionState PeerConnection::state() const {
  return core_->state();
}
void PeerConnection::close() {
  core_->thread().invoke([&] { core_->close(); });
}

// --- PeerConnectionCore -------------------------------------------------------------------

PeerConnectionCore::PeerConnectionCore(std::shared_ptr<NetworkThread> thread, Certificate cert,
                                       PeerConnectionConfig config, IceTransport::Config ice,
                                       std::vector<std::unique_ptr<TlsTurnProxy>> proxies)
    : thread_(std::move(thread)),
      cert_(std::move(cert)),
      config_(std::move(config)),
      iceConfig_(std::move(ice)),
      proxies_(std::move(proxies)) {}

PeerConnectionState PeerConnectionCore::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

// Queues a hook call for a later turn of the network thread. The weak pointer lets the core die
// while events are pending, and the hook is looked up when the turn comes, so one replaced or
// cleared by then is not called. The arguments are copied, which suits values but not views of a
// buffer.
template <class F, class... A>
void PeerConnectionCore::emit(F Hooks::*member, A... args) {
  thread_->post([weak = weak_from_this(), member, args...] {
    auto self = weak.lock();
    if (!self) return;
    F hook;
    {
      // The lock is released before the hook runs, so the hook may call state() or set another
      // hook without deadlocking.
      std::lock_guard lock(self->mu_);
      // Events queued before close() are dropped here; close() reports the final state itself.
      if (self->closed_) return;
      hook = self->hooks_.*member;
    }
    if (hook) hook(args...);
  });
}

Status PeerConnectionCore::init() {
  IceTransport::Hooks hooks;
  hooks.localCandidate = [this](const IceCandidate& c) {
    // Candidates need the mid and index chosen by createOffer or createAnswer, so none are
    // announced before the local description is set.
    if (!localSet_) return;
    CandidateInit init{formatCandidate(c), candidateMid_, candidateIndex_};
    emit(&Hooks::localCandidate, init);
  };
  hooks.gatheringDone = [this] { emit(&Hooks::gatheringComplete); };
  hooks.stateChanged = [this](IceState s) { onIceState(s); };
  hooks.received = [this](std::span<const std::byte> d) {
    // As the offerer we have no DTLS until the answer is read, so packets that arrive earlier are
    // dropped.
    if (dtls_) dtls_->incoming(d);
  };
  auto ice = IceTransport::create(*thread_, iceConfig_, std::move(hooks));
  if (!ice) return ice.error();
  ice_ = std::move(*ice);
  return {};
}

// Accepts one offer per connection. A trial answer is built and thrown away, apart from the
// transport it selects, which ICE needs right away to begin its checks.
Status PeerConnectionCore::setRemoteOffer(const std::string& sdp) {
  if (closed_) return makeError("peer connection closed");
  if (remote_) return makeError("remote description already set");
  if (localOffer_) return makeError("we offered: the peer answers");
  auto parsed = parseSdp(sdp);
  if (!parsed) return parsed.error();
  // Check the transport now (before the media part has a track) so a bad offer fails here,
  // not at the answer.
  AnyVideo anyVideo;
  // Without a configured answerer the probe refuses video just as the real answer will, so both
  // choose the same transport.
  AnswerParams probe{ice_->localUfrag(), ice_->localPwd(), cert_.fingerprintLine(),
                     config_.maxMessageSize, config_.videoAnswerer ? &anyVideo : nullptr};
  auto answer = rtc::createAnswer(*parsed, probe);
  if (!answer) return answer.error();
  if (auto s = adoptRemote(std::move(*parsed), answer->transport); !s) return s;
  addDescribedCandidates();
  setState(PeerConnectionState::New);
  return {};
}

Status PeerConnectionCore::adoptRemote(SessionDescription description,
                                       const OfferTransport& transport) {
  // Comes first so that a failure leaves remote_ unset and another description can still be tried.
  if (auto s = ice_->setRemoteCredentials(transport.iceUfrag, transport.icePwd); !s) return s;
  remote_ = std::move(description);
  remoteTransport_ = transport;
  return {};
}

void PeerConnectionCore::addDescribedCandidates() {
  // A candidate ICE cannot use (another transport, too many) fails that candidate alone, as a
  // trickled one would; the others and the checks go on.
  for (const auto& c : remoteTransport_->candidates)
    static_cast<void>(ice_->addRemoteCandidate(c));
  if (remoteTransport_->endOfCandidates) ice_->remoteGatheringDone();
}

// Can differ from the trial answer only through the media part, which now decides about the video
// sections for real.
Result<std::string> PeerConnectionCore::createAnswer() {
  if (closed_) return makeError("peer connection closed");
  if (!remote_) return makeError("no remote description");
  AnswerParams params{ice_->localUfrag(), ice_->localPwd(), cert_.fingerprintLine(),
                      config_.maxMessageSize, config_.videoAnswerer.get()};
  auto answer = rtc::createAnswer(*remote_, params);
  if (!answer) return answer.error();
  // For example, the probe took video at index 0, the answerer refused it, and data at index 1
  // carries the bundle. ICE then needs that section's credentials before its candidates.
  if (answer->transport.bundleIndex != remoteTransport_->bundleIndex) {
    // The media part refused the section whose transport the offer check took: the group's
    // next accepted section carries it now, with its own credentials and candidates.
    if (auto s = adoptRemote(*remote_, answer->transport); !s) return s.error();
    addDescribedCandidates();
  }
  remoteTransport_ = answer->transport;
  candidateMid_ = answer->transport.bundleMid;
  candidateIndex_ = answer->transport.bundleIndex;
  // Kept so that setLocalDescription can check that it is given this very text.
  localDescription_ = answer->sdp;
  return answer->sdp;
}

// May be called again until the local description is set. Each call replaces the stored offer, so
// only the latest text is then accepted.
Result<std::string> PeerConnectionCore::createOffer() {
  if (closed_) return makeError("peer connection closed");
  if (remote_) return makeError("remote description already set");
  if (localSet_) return makeError("local description already set");
  OfferParams params{ice_->localUfrag(), ice_->localPwd(), cert_.fingerprintLine(),
                     config_.maxMessageSize, config_.offerReceiveVideo};
  Offer offer = rtc::createOffer(params);
  // The offering side takes the controlling role in ICE and makes the final choice of candidate
  // pair.
  ice_->setControlling(true);
  candidateMid_ = offer.bundleMid;
  candidateIndex_ = offer.bundleIndex;
  localDescription_ = offer.sdp;
  localOffer_ = std::move(offer);
  return localDescription_;
}

Status PeerConnectionCore::setRemoteAnswer(const std::string& sdp) {
  if (closed_) return makeError("peer connection closed");
  // The offer must have been set locally too, because that step starts gathering.
  if (!localOffer_ || !localSet_) return makeError("no local offer");
  if (remote_) return makeError("remote description already set");
  auto parsed = parseSdp(sdp);
  if (!parsed) return parsed.error();
  auto answer = readAnswer(*parsed, *localOffer_);
  if (!answer) return answer.error();
  if (auto s = adoptRemote(std::move(*parsed), answer->transport); !s) return s;
  // DTLS is made before the candidates go in, so it exists when their checks succeed and the first
  // packets arrive.
  if (auto s = createDtls(answer->weAreDtlsServer ? DtlsTransport::Role::Server
                                                  : DtlsTransport::Role::Client);
      !s) {
    return s;
  }
  addDescribedCandidates();
  // ICE may have connected before there was a DTLS transport to start; onIceState does not start
  // it a second time, so it happens here.
  if (iceConnected_) dtls_->start();
  return {};
}

// Works only after an answer has accepted data, since the stream number depends on our DTLS role.
// The channel is registered as Connecting and becomes Open when the peer's acknowledgement
// arrives.
Result<std::shared_ptr<DataChannel>> PeerConnectionCore::createDataChannel(dcep::Open params) {
  if (closed_) return makeError("peer connection closed");
  if (!remoteTransport_ || !localOffer_) return makeError("no answer to our offer yet");
  if (!remoteTransport_->hasData) return makeError("the peer refused data channels");
  // RFC 8832: the DTLS client opens even streams, the server odd ones.
  const std::uint16_t parity = dtlsRole_ == DtlsTransport::Role::Server ? 1 : 0;
  std::uint16_t stream = nextStream_;
  // If nextStream_ is 4 and we are the server, the channel gets 5 and nextStream_ becomes 7; as
  // the client it gets 4 and then 6.
  if (stream % 2 != parity) ++stream;
  // Stepping stops at 1022 or 1023, the last stream of each parity below the limit of 1024. If
  // that one is taken as well, the next line reports it.
  while (channels_.contains(stream) && stream < 1022)
    stream = static_cast<std::uint16_t>(stream + 2);
  if (stream >= 1024 || channels_.contains(stream)) return makeError("no free data channel stream");
  nextStream_ = static_cast<std::uint16_t>(stream + 2);
  auto channel = std::make_shared<DataChannel>(weak_from_this(), stream, std::move(params),
                                               remoteTransport_->sctpMaxMessageSize.value_or(65536),
                                               DataChannel::State::Connecting);
  channels_[stream] = channel;
  // Before SCTP is up the channel simply waits in channels_, and onSctpConnected sends its open
  // message.
  if (sctp_ && sctp_->connected()) openChannel(channel);
  return channel;
}

// The caller must hold its own reference to the channel: on failure the entry in channels_ is
// erased, and a reference into the map would dangle.
void PeerConnectionCore::openChannel(const std::shared_ptr<DataChannel>& channel) {
  auto open = dcep::encodeOpen(channel->parameters());
  if (!sctp_ || !sctp_->send(channel->id(), dcep::kPpidDcep, open, {})) {
    channels_.erase(channel->id());
    channel->setState(DataChannel::State::Closed);
    // Posted so that the notification does not run inside createDataChannel, before its caller has
    // the channel.
    thread_->post([channel] { channel->notifyClosed(); });
  }
}

void PeerConnectionCore::onSctpConnected() {
  if (closed_) return;
  // Collected first because openChannel may erase from channels_, which would break a loop over
  // the map itself.
  std::vector<std::shared_ptr<DataChannel>> waiting;
  for (auto& [id, channel] : channels_) {
    if (channel->state() == DataChannel::State::Connecting) waiting.push_back(channel);
  }
  for (auto& channel : waiting)
    openChannel(channel);
}

Status PeerConnectionCore::setLocalDescription(const std::string& sdp) {
  if (closed_) return makeError("peer connection closed");
  // The text must be exactly what we created; an edited description is refused. The empty test
  // covers a call made before any offer or answer exists.
  if (localDescription_.empty() || sdp != localDescription_) {
    return makeError("local description is not our answer or offer");
  }
  // Setting the same description again succeeds without making a second DTLS transport or
  // gathering twice.
  if (localSet_) return {};
  // Set before gather(), because candidates found while it is false are discarded.
  localSet_ = true;
  // Answering: the offer's setup role left us ours. Offering: DTLS waits for the answer,
  // which says who is the client.
  if (!localOffer_) {
    const auto role =
        remoteTransport_->dtlsServer ? DtlsTransport::Role::Server : DtlsTransport::Role::Client;
    if (auto s = createDtls(role); !s) return s;
  }
  if (auto s = ice_->gather(); !s) return s;
  // ICE may already be up from the peer's side. When offering, dtls_ is still null and
  // setRemoteAnswer starts it.
  if (iceConnected_ && dtls_) dtls_->start();
  return {};
}

// Needs remoteTransport_, whose fingerprint the peer's certificate has to match. It builds the
// transport and wires it to ICE below, SCTP above and the media sender, but leaves starting it to
// the caller.
Status PeerConnectionCore::createDtls(DtlsTransport::Role role) {
  DtlsTransport::Fingerprint expected{remoteTransport_->fingerprintAlgorithm,
                                      remoteTransport_->fingerprint};
  DtlsTransport::Hooks hooks;
  hooks.connected = [this] { onDtlsConnected(); };
  hooks.received = [this](std::span<const std::byte> d) {
    if (sctp_) sctp_->incoming(d);
  };
  hooks.failed = [this](const std::string&) {
    media_->stop();
    onFailure();
  };
  // The peer ended DTLS (close_notify): this transport cannot come back.
  hooks.closedByPeer = [this] {
    media_->stop();
    // The channels are closed before the state turns to Failed, as no more data can reach them.
    onSctpClosed();
    onFailure();
  };
  DtlsSrtpTransport::MediaHooks media;
  // Called on the spot instead of through emit, which would copy the span but not the bytes it
  // points to. The hook has to copy what it wants to keep.
  media.received = [this](std::span<const std::byte> packet, bool rtcp) {
    std::function<void(std::span<const std::byte>, bool)> hook;
    {
      std::lock_guard lock(mu_);
      hook = hooks_.media;
    }
    if (hook) hook(packet, rtcp);
  };
  auto dtls = DtlsSrtpTransport::create(
      *thread_, cert_, expected,
      [this](std::span<const std::byte> d) {
        // close() moves ice_ away while the DTLS object lives on for another turn, so a late send
        // gets an error instead of a null pointer.
        return ice_ ? ice_->send(d) : Status(makeError("closed"));
      },
      std::move(hooks), std::move(media), config_.srtpProfiles);
  if (!dtls) return dtls.error();
  dtls_ = std::move(*dtls);
  dtls_->setRole(role);
  dtlsRole_ = role;
  // Media is sent from the caller's thread straight to the agent.
  auto outlet = std::make_shared<IceOutlet>(ice_->outlet());
  // The lambdas share ownership of the outlet and do not capture the core, so a media thread never
  // touches ice_ while the network thread replaces it.
  dtls_->useMediaSender(media_, [outlet](std::span<const std::byte> d) { return outlet->send(d); });
  media_->useBurstDown([outlet](std::span<const std::span<const std::byte>> datagrams) {
    return outlet->sendMany(datagrams);
  });
  return {};
}

Status PeerConnectionCore::addRemoteCandidate(const CandidateInit& c) {
  if (closed_) return makeError("peer connection closed");
  if (!remote_ || !remoteTransport_) return makeError("no remote description");
  // An empty candidate is the peer's sign that it has no more to send.
  if (c.candidate.empty()) {
    ice_->remoteGatheringDone();
    return {};
  }
  auto cand = parseCandidate(c.candidate);
  if (!cand) return cand.error();
  // A candidate of a section whose own transport the BUNDLE group left unused: that
  // transport's checks would fail, so it is not ours to try.
  if (!localOffer_ &&
      !candidateForTransport(*remote_, *remoteTransport_, c.sdpMid, c.sdpMLineIndex)) {
    // Reported as success: the peer did nothing wrong by sending a candidate for a section that is
    // bundled away.
    return {};
  }
  return ice_->addRemoteCandidate(*cand);
}

// Maps ICE progress to the connection state. ICE alone never makes a connection Connected for the
// first time; that waits for DTLS.
void PeerConnectionCore::onIceState(IceState s) {
  if (closed_) return;
  switch (s) {
    case IceState::Checking:
      // Only a new connection moves on, so checks that run again later do not pull a connected one
      // back.
      if (state() == PeerConnectionState::New) setState(PeerConnectionState::Connecting);
      break;
    case IceState::Connected:
    case IceState::Completed:
      // Connected and Completed both arrive here, and ICE can reconnect, so the flag limits the
      // DTLS start to the first time.
      if (!iceConnected_) {
        iceConnected_ = true;
        if (dtls_) dtls_->start();
      }
      // Recovery from a lost path: the DTLS session survived, so the state returns without a new
      // handshake.
      if (state() == PeerConnectionState::Disconnected && dtls_ && dtls_->connected()) {
        setState(PeerConnectionState::Connected);
      }
      break;
    case IceState::Disconnected:
      if (state() == PeerConnectionState::Connected) setState(PeerConnectionState::Disconnected);
      break;
    case IceState::Failed:
      onFailure();
      break;
    default:
      break;
  }
}

// Brings up SCTP if a data section was agreed, then reports Connected. It does not wait for the
// SCTP association, so channels may still be connecting at that point.
void PeerConnectionCore::onDtlsConnected() {
  if (closed_) return;
  if (remoteTransport_ && remoteTransport_->hasData && !sctp_) {
    SctpTransport::Hooks hooks;
    hooks.message = [this](std::uint16_t stream, std::uint32_t ppid,
                           std::vector<std::byte> message) {
      onSctpMessage(stream, ppid, std::move(message));
    };
    hooks.streamReset = [this](std::uint16_t stream) { onStreamReset(stream); };
    hooks.closed = [this] { onSctpClosed(); };
    hooks.connected = [this] {
      // Reached from inside usrsctp: the channels' DCEP messages go on a later turn.
      thread_->post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->onSctpConnected();
      });
    };
    // Passes on how much is still queued for a stream as it empties; a stream whose channel is
    // already gone is ignored.
    hooks.drained = [this](std::uint16_t stream, std::size_t buffered) {
      if (auto it = channels_.find(stream); it != channels_.end()) {
        it->second->setBufferedAmount(buffered);
      }
    };
    auto sctp = SctpTransport::create(
        *thread_, config_.maxMessageSize, remoteTransport_->sctpMaxMessageSize.value_or(65536),
        [this](std::span<const std::byte> d) {
          return dtls_ ? dtls_->send(d) : Status(makeError("closed"));
        },
        std::move(hooks));
    if (!sctp || !(*sctp)->start(remoteTransport_->sctpPort)) {
      onFailure();
      return;
    }
    // Assigned only after start() succeeds. The connected hook posts its work, so even if it fires
    // during start(), onSctpConnected finds sctp_ in place.
    sctp_ = std::move(*sctp);
  }
  setState(PeerConnectionState::Connected);
}

// Only reports the failure. The layers stay allocated until close(), which matters because this is
// called from their own hooks.
void PeerConnectionCore::onFailure() {
  if (closed_) return;
  setState(PeerConnectionState::Failed);
}

// Sorts incoming messages by payload type: DCEP messages control channels, and strings and binary
// data go to the channel on that stream. The types for empty messages are treated like their full
// counterparts.
void PeerConnectionCore::onSctpMessage(std::uint16_t stream, std::uint32_t ppid,
                                       std::vector<std::byte> message) {
  if (closed_) return;
  if (ppid == dcep::kPpidDcep) {
    onDcep(stream, message);
    return;
  }
  auto it = channels_.find(stream);
  if (it == channels_.end()) return;  // no channel on this stream: dropped
  bool binary;
  if (ppid == dcep::kPpidString || ppid == dcep::kPpidStringEmpty) {
    binary = false;
  } else if (ppid == dcep::kPpidBinary || ppid == dcep::kPpidBinaryEmpty) {
    binary = true;
  } else {
    return;  // deprecated or unknown payload: dropped
  }
  auto channel = it->second;
  // The task holds the channel itself, so a message that arrived before the channel was closed and
  // removed is still handed over.
  thread_->post([channel, m = DataChannelMessage{binary, std::move(message)}]() mutable {
    channel->deliver(std::move(m));
  });
}

void PeerConnectionCore::onDcep(std::uint16_t stream, std::span<const std::byte> message) {
  auto parsed = dcep::parse(message);
  if (!parsed) return;
  if (std::holds_alternative<dcep::Ack>(*parsed)) {
    auto it = channels_.find(stream);
    // An acknowledgement counts once, for a channel we opened; a repeated one finds it Open and
    // changes nothing.
    if (it == channels_.end() || it->second->state() != DataChannel::State::Connecting) return;
    it->second->setState(DataChannel::State::Open);
    thread_->post([channel = it->second] { channel->notifyOpen(); });
    return;
  }
  const auto& open = std::get<dcep::Open>(*parsed);
  // The peer opens channels on the streams of its DTLS role: odd for the server, even for the
  // client.
  const std::uint16_t peerParity = dtlsRole_ == DtlsTransport::Role::Client ? 1 : 0;
  // If we are the client the peer may open 1, 3, 5 and so on. Refusing our own parity keeps both
  // sides from claiming one stream, and a stream in use is not opened twice.
  if (stream % 2 != peerParity || channels_.contains(stream)) return;
  auto ack = dcep::encodeAck();
  // Acknowledged before the channel is created, so the application never sees one whose opener
  // could not be answered.
  if (!sctp_ || !sctp_->send(stream, dcep::kPpidDcep, ack, {})) return;
  auto channel =
      std::make_shared<DataChannel>(weak_from_this(), stream, open, sctp_->remoteMaxMessage());
  channels_[stream] = channel;
  emit(&Hooks::dataChannel, channel);
}

// Handles both ends of closing: the peer's request to close, and the completion of a close that we
// began.
void PeerConnectionCore::onStreamReset(std::uint16_t stream) {
  auto it = channels_.find(stream);
  if (it == channels_.end()) return;
  // This reference keeps the channel alive once its map entry is erased.
  auto channel = it->second;
  channels_.erase(it);
  // When the peer closed first, our direction of the stream is still open and must be reset as
  // well. In the Closing state closeChannel has already done that.
  if (channel->state() != DataChannel::State::Closing && sctp_) sctp_->resetStream(stream);
  channel->setState(DataChannel::State::Closed);
  thread_->post([channel] { channel->notifyClosed(); });
}

void PeerConnectionCore::onSctpClosed() {
  if (closed_) return;
  auto channels = std::move(channels_);
  // A moved-from map is valid but not guaranteed empty, so it is cleared explicitly.
  channels_.clear();
  for (auto& [id, channel] : channels) {
    channel->setState(DataChannel::State::Closed);
    thread_->post([c = channel] { c->notifyClosed(); });
  }
}

Status PeerConnectionCore::sendOnChannel(std::uint16_t stream, std::uint32_t ppid,
                                         std::span<const std::byte> data,
                                         const SctpTransport::SendOptions& options) {
  if (closed_ || !sctp_) return makeError("data channel closed");
  auto sent = sctp_->send(stream, ppid, data, options);
  // Updated even when the send failed, since earlier messages may still be queued. A zero is not
  // written here; the drained hook reports the count going down.
  if (const std::size_t buffered = sctp_->bufferedAmount(stream); buffered > 0) {
    if (auto it = channels_.find(stream); it != channels_.end()) {
      it->second->setBufferedAmount(buffered);
    }
  }
  return sent;
}

void PeerConnectionCore::closeChannel(std::uint16_t stream) {
  auto it = channels_.find(stream);
  if (it == channels_.end() || !sctp_) return;
  // Set before the reset, because onStreamReset uses it to tell our own close from the peer's. The
  // channel stays in channels_ until that call removes it.
  it->second->setState(DataChannel::State::Closing);
  sctp_->resetStream(stream);
}

void PeerConnectionCore::setState(PeerConnectionState s) {
  {
    std::lock_guard lock(mu_);
    // Closed is final, so late events from a layer cannot revive the state, and a repeated state
    // raises no event.
    if (state_ == s || state_ == PeerConnectionState::Closed) return;
    state_ = s;
  }
  emit(&Hooks::connectionState, s);
}

// Stops the layers from the top down, so each can still send through the one below while it
// closes. The channels are set aside first, and a layer that reports back during this finds
// channels_ empty.
void PeerConnectionCore::close() {
  if (closed_) return;
  std::function<void(PeerConnectionState)> stateHook;
  std::vector<std::shared_ptr<DataChannel>> channels;
  for (auto& [id, c] : channels_)
    channels.push_back(c);
  channels_.clear();
  media_->stop();
  if (sctp_) sctp_->close();
  if (dtls_) dtls_->close();
  if (ice_) ice_->close();
  // close() may be reached from inside a layer (the media hook runs within DTLS-SRTP): the
  // stopped layers are freed on a later turn of the loop, once no call is on their stack.
  struct Stopped {
    std::unique_ptr<SctpTransport> sctp;
    std::unique_ptr<DtlsSrtpTransport> dtls;
    std::unique_ptr<IceTransport> ice;
    std::vector<std::unique_ptr<TlsTurnProxy>> proxies;
  };
  // The members are null from here on, which the lambdas and sendOnChannel test for before use.
  auto stopped = std::make_shared<Stopped>(
      Stopped{std::move(sctp_), std::move(dtls_), std::move(ice_), std::move(proxies_)});
  thread_->post([stopped] {
    stopped->sctp.reset();
    stopped->dtls.reset();
    stopped->ice.reset();
    stopped->proxies.clear();
  });
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    bool changed = state_ != PeerConnectionState::Closed;
    state_ = PeerConnectionState::Closed;
    // Copied out because the hooks are cleared next, which releases whatever they captured. It is
    // then called directly, as emit drops its events once closed_ is set.
    if (changed) stateHook = hooks_.connectionState;
    hooks_ = Hooks{};
  }
  // Runs after the lock is released, so a channel's handler may call back into the connection.
  for (auto& c : channels) {
    c->setState(DataChannel::State::Closed);
    c->notifyClosed();
  }
  if (stateHook) stateHook(PeerConnectionState::Closed);
}

}  // namespace kelto::rtc
