/*
 * Sets up and runs one peer connection: the public class passes negotiation calls to a core object
 * on the network thread and waits there for the result, while media packets go out on the caller's
 * own thread. Creation resolves the ICE servers, starts the TLS proxies and builds the core with a
 * first ICE agent. An offer or answer then fills a link with the peer's transport, setting the
 * local description starts gathering, and a connected agent starts DTLS, which in turn brings up
 * SCTP and media. Links, channels and SCTP are touched on the network thread without a lock;
 * state, hooks and the closed flag are shared with other threads under one mutex. Events travel
 * back as posted hook calls, and closing stops the layers at once but frees them on a later turn.
 */
#include "rtc/transport/peer_connection.h"

#include <glib.h>

#include <algorithm>
#include <string_view>

#include "rtc/parse/offer_check.h"
#include "rtc/transport/peer_connection_core.h"

namespace kelto::rtc {
namespace {

// A host name as the log shows it: control characters are not written as they are.
std::string printable(std::string_view text) {
  // The cast matters where char is signed: the UTF-8 byte 0xC3 would compare as negative and be
  // replaced. With it, bytes from 0x80 up stay as they are, and "a\nb" comes out as "a?b".
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

void logWarning(const std::string& text) {
  // The text is passed as an argument, not as the format, because it can hold a host name with a
  // percent sign in it.
  g_log("kelto-rtc", G_LOG_LEVEL_WARNING, "%s", text.c_str());
}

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
  // Reached only by a value that is none of the enumerators.
  return "new";
}

// Blocks the caller during the host lookup. An unusable URL, a proxy that does not start, a
// certificate that cannot be made or a failed init ends in an error, while a host that does not
// resolve only costs its own URLs.
Result<std::unique_ptr<PeerConnection>> PeerConnection::create(PeerConnectionConfig config) {
  IceTransport::Config ice;
  std::vector<std::unique_ptr<TlsTurnProxy>> proxies;
  ice.relayOnly = config.iceTransportPolicy == IceTransportPolicy::Relay;
  ice.localAddresses = config.localAddresses;
  ice.loopbackOnly = config.loopbackOnly;
  ice.clock = config.clock;

  // Every URL is read first (one that cannot be used fails the connection) and the first
  // distinct servers the agent takes are kept; then every distinct host of those is looked up
  // at once, within one deadline.
  auto selection = selectIceServers(config.iceServers);
  if (!selection) return selection.error();
  // These pointers lead into selection, which must stay alive and unchanged until the relays are
  // built below. STUN servers come before TURN servers.
  std::vector<const SelectedIceServer*> kept;
  for (const auto* list : {&selection->stun, &selection->turn}) {
    for (const auto& s : *list)
      kept.push_back(&s);
  }
  std::vector<std::size_t> hostOf;  // per kept server, an index into hosts
  std::vector<std::string> hosts;
  for (const auto* s : kept) {
    // Servers on hosts a, b, a give hosts {a, b} and hostOf {0, 1, 0}. The iterator is taken from
    // insert() because growing the vector invalidates the one find() returned.
    auto known = std::find(hosts.begin(), hosts.end(), s->url.host);
    if (known == hosts.end()) known = hosts.insert(hosts.end(), s->url.host);
    hostOf.push_back(static_cast<std::size_t>(known - hosts.begin()));
  }
  const std::function<void(const std::string&)> log = config.log ? config.log : logWarning;
  if (selection->repeated != 0 || selection->leftOut != 0) {
    log("ice servers: " + std::to_string(selection->repeated) + " repeated and " +
        std::to_string(selection->leftOut) + " further urls left out (at most " +
        std::to_string(kMaxStunServers) + " stun and " + std::to_string(kMaxTurnServers) +
        " turn servers are used)");
  }
  // The system resolver answers on the network thread: it runs from here on.
  auto thread = NetworkThread::acquire();
  const auto resolver = config.hostResolver ? config.hostResolver : systemIceHostResolver();
  const auto addresses =
      resolveIceHosts(*resolver, hosts, config.clock ? *config.clock : systemClock(),
                      config.hostLookupTimeout, config.cancel);
  // Checked before the results are read: otherwise hosts left unresolved by the cancelling would
  // be logged as failures and the connection built without them.
  if (config.cancel.cancelled()) return kCanceled;
  for (std::size_t h = 0; h < hosts.size(); ++h) {
    if (addresses[h]) continue;
    // One message per host, however many URLs share it: with hostOf {0, 1, 0}, host 0 is reported
    // with 2 urls left out.
    const auto uses = std::count(hostOf.begin(), hostOf.end(), h);
    log("ice server host " + printable(hosts[h]) + " not resolved (" +
        addresses[h].error().message + "): its " + std::to_string(uses) +
        (uses == 1 ? " url is" : " urls are") + " left out");
  }

  // A TLS proxy is started only for a "turns:" server kept and resolved.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const auto& [url, username, credential] = *kept[i];
    const auto& address = addresses[hostOf[i]];
    if (!address) continue;
    IceRelay relay{url, *address, url.port, username, credential, false};
    if (url.scheme == IceServerUrl::Scheme::Stun) {
      ice.stunServers.push_back(std::move(relay));
      continue;
    }
    if (url.scheme == IceServerUrl::Scheme::Turns) {
      // Unlike an unresolved host, a proxy that cannot start fails the whole creation; those
      // already started are released with the proxies vector.
      auto proxy = TlsTurnProxy::start({url.host, *address, url.port}, log);
      if (!proxy) return proxy.error();
      // The agent is pointed at the local end of the proxy, so the proxy has to outlive the agent.
      // That is why the proxies are handed to the core along with the ICE configuration.
      relay.address = "127.0.0.1";
      relay.port = (*proxy)->port();
      relay.throughTlsProxy = true;
      proxies.push_back(std::move(*proxy));
    }
    ice.turnServers.push_back(std::move(relay));
  }
  auto cert = Certificate::generate();
  if (!cert) return cert.error();
  // config, ice and proxies are empty after this call. thread is copied, as the two invoke() calls
  // below still need it.
  auto core = std::make_shared<PeerConnectionCore>(thread, std::move(*cert), std::move(config),
                                                   std::move(ice), std::move(proxies));
  // A step of its own rather than part of the constructor, so that the first agent is made on the
  // network thread.
  if (auto s = thread->invoke([&] { return core->init(); }); !s) {
    // Even a half-built core is closed on the network thread, where its layers have to be stopped.
    thread->invoke([&] { core->close(); });
    return s.error();
  }
  return std::make_unique<PeerConnection>(Private{}, std::move(core));
}

PeerConnection::~PeerConnection() {
  // Waits until the core has closed on the network thread, or closes it directly when already
  // there. After an explicit close() this does nothing more.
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

Status PeerConnection::setRemoteOffer(SessionDescription offer) {
  // Capturing by reference is sound here and in the calls below, because invoke() returns only
  // once the work has run.
  return core_->thread().invoke([&] { return core_->setRemoteOffer(std::move(offer)); });
}
Status PeerConnection::setRemoteOffer(std::string_view sdp) {
  // Parsed on the caller's thread: text that does not parse never reaches the core, and the
  // connection stays as it was.
  auto parsed = parseSdp(sdp);
  if (!parsed) return parsed.error();
  return setRemoteOffer(std::move(*parsed));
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
Status PeerConnection::sendMedia(std::span<const std::byte> packet, bool rtcp) {
  // No hop to the network thread: the packet is protected and sent right here under the sender's
  // own lock. Inside an open MediaBurst, success means that the datagram is queued, not that it
  // has left.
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
std::uint64_t PeerConnection::droppedRemoteCandidates() const {
  return core_->droppedRemoteCandidates();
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
      proxies_(std::move(proxies)),
      channels_(*thread_) {
  // Reads the member, since the parameter was emptied by the initializer list.
  channels_.setLog(config_.log ? config_.log : logWarning);
}

PeerConnectionState PeerConnectionCore::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

// Delivers an event on a later turn of the network thread, with the arguments copied into the
// task. The hook is looked up when the task runs, not when the event occurs, so one installed in
// between still gets it.
template <class F, class... A>
void PeerConnectionCore::emit(F Hooks::*member, A... args) {
  // A weak reference, so that a waiting event does not keep a dropped connection alive.
  thread_->post([weak = weak_from_this(), member, args...] {
    auto self = weak.lock();
    if (!self) return;
    F hook;
    {
      std::lock_guard lock(self->mu_);
      // Events still queued when close() runs are discarded here, which is why close() reports the
      // Closed state by a direct call.
      if (self->closed_) return;
      // Copied under the lock and called without it, so a hook may ask for the state or close the
      // connection without deadlock.
      hook = self->hooks_.*member;
    }
    if (hook) hook(args...);
  });
}

Status PeerConnectionCore::init() {
  return addLink();
}

// Adds one ICE agent with its link; on failure links_ is unchanged. The hooks remember the link's
// index and look it up again at each call, since links_ can grow or lose its tail meanwhile; a
// null result means the link is gone.
Status PeerConnectionCore::addLink() {
  const std::size_t i = links_.size();
  IceTransport::Hooks hooks;
  hooks.localCandidate = [this, i](const IceCandidate& c) {
    const Link* l = link(i);
    // Candidates count only after setLocalDescription(), which sets localSet_ just before it
    // starts gathering. By then mid and index have been filled in by adoptRemote() or
    // createOffer().
    if (!localSet_ || l == nullptr) return;
    emit(&Hooks::localCandidate, CandidateInit{formatCandidate(c), l->mid, l->index});
  };
  hooks.gatheringDone = [this, i] {
    if (Link* l = link(i)) l->gathered = true;
    // With two links the first one to finish reports nothing; the event goes out when the second
    // is done as well.
    if (std::all_of(links_.begin(), links_.end(), [](const Link& l) { return l.gathered; })) {
      emit(&Hooks::gatheringComplete);
    }
  };
  hooks.stateChanged = [this, i](IceState s) { onIceState(i, s); };
  hooks.received = [this, i](std::span<const std::byte> d) {
    // Datagrams that arrive before this link has a DTLS layer are dropped. An offering side is in
    // that position until the answer is set.
    if (Link* l = link(i); l != nullptr && l->dtls) l->dtls->incoming(d);
  };
  auto ice = IceTransport::create(*thread_, iceConfig_, std::move(hooks));
  if (!ice) return ice.error();
  Link added;
  added.ice = std::move(*ice);
  links_.push_back(std::move(added));
  return {};
}

// Finds the link whose section carries data channels. The fallback 0 does not prove there is one,
// so onDtlsConnected() also checks hasData before it starts SCTP.
std::size_t PeerConnectionCore::dataLink() const {
  for (std::size_t i = 0; i < links_.size(); ++i) {
    if (links_[i].remote && links_[i].remote->hasData) return i;
  }
  return 0;
}

// When one transport carries everything, this and dataLink() are both 0. Unbundled with video in
// the first section and data in the second, this gives 0 and dataLink() gives 1.
std::size_t PeerConnectionCore::mediaLink() const {
  for (std::size_t i = 0; i < links_.size(); ++i) {
    if (links_[i].remote && links_[i].remote->hasVideo) return i;
  }
  return 0;
}

// Accepts one offer per connection. remote_ is set only after the check and the credentials of
// every link have succeeded, so a refused offer can be followed by another.
Status PeerConnectionCore::setRemoteOffer(SessionDescription offer) {
  if (closed_) return makeError("peer connection closed");
  if (remote_) return makeError("remote description already set");
  if (localOffer_) return makeError("we offered: the peer answers");
  // Without BUNDLE each section keeps its own transport: a second agent stands by for the
  // second section we may accept.
  if (offerNeedsSecondTransport(offer) && links_.size() == 1) {
    // The size test above keeps a repeated call from adding a third agent when an earlier offer
    // failed after this point.
    if (auto s = addLink(); !s) return s;
  }
  // Check the transport now (before the media part has a track) so a bad offer fails here,
  // not at the answer.
  auto answer = checkOffer(offer, answerParams(nullptr), config_.videoAnswerer != nullptr);
  if (!answer) return answer.error();
  // From here on a second link exists only if answer->unbundled is set, and the loop below relies
  // on that when it dereferences it.
  if (!answer->unbundled) stopLinks(1);
  for (std::size_t i = 0; i < links_.size(); ++i) {
    if (auto s = adoptRemote(i, i == 0 ? answer->transport : *answer->unbundled); !s) return s;
  }
  remote_ = std::move(offer);
  for (std::size_t i = 0; i < links_.size(); ++i)
    addDescribedCandidates(i);
  setState(PeerConnectionState::New);
  return {};
}

Status PeerConnectionCore::adoptRemote(std::size_t i, const OfferTransport& transport) {
  Link& l = links_[i];
  // Goes first: if the agent refuses the credentials, the link keeps its previous transport, mid
  // and index.
  if (auto s = l.ice->setRemoteCredentials(transport.iceUfrag, transport.icePwd); !s) return s;
  l.remote = transport;
  // These two label the candidates we send out and, in linkOfCandidate(), match the ones the peer
  // trickles in.
  l.mid = transport.bundleMid;
  l.index = transport.bundleIndex;
  return {};
}

void PeerConnectionCore::addDescribedCandidates(std::size_t i) {
  // A candidate ICE cannot use (another transport, too many) fails that candidate alone, as a
  // trickled one would; the others and the checks go on.
  Link& l = links_[i];
  for (const auto& c : l.remote->candidates)
    static_cast<void>(addCandidate(l, c));
  // Told after the candidates above were handed over, as it declares the list finished.
  if (l.remote->endOfCandidates) l.ice->remoteGatheringDone();
}

Status PeerConnectionCore::addCandidate(Link& l, const IceCandidate& c) {
  auto added = l.ice->addRemoteCandidate(c);
  // A failure below the limit is passed back and not counted. Once the agent holds the maximum, a
  // refused candidate counts as dropped.
  if (added || l.ice->remoteCandidates() < IceTransport::kMaxRemoteCandidates) return added;
  // fetch_add returns the value before the addition: three drops yield 0, 1 and 2, and only the
  // first one logs.
  if (droppedCandidates_.fetch_add(1, std::memory_order_relaxed) == 0) {
    const auto& log = config_.log ? config_.log : logWarning;
    log("the peer's candidates past " + std::to_string(IceTransport::kMaxRemoteCandidates) +
        " are dropped (said once per connection)");
  }
  return added;
}

// Needs at least one link, so callers check closed_ first, as close() empties links_. A null video
// leaves the media part out, which setRemoteOffer() uses for its early check. Both transports
// share one certificate and therefore one fingerprint.
AnswerParams PeerConnectionCore::answerParams(VideoAnswerer* video) const {
  AnswerParams params;
  params.iceUfrag = links_[0].ice->localUfrag();
  params.icePwd = links_[0].ice->localPwd();
  params.fingerprint = cert_.fingerprintLine();
  params.maxMessageSize = config_.maxMessageSize;
  params.video = video;
  if (links_.size() > 1) {
    params.unbundledIce = LocalIce{links_[1].ice->localUfrag(), links_[1].ice->localPwd()};
  }
  return params;
}

Result<std::string> PeerConnectionCore::createAnswer() {
  if (closed_) return makeError("peer connection closed");
  if (!remote_) return makeError("no remote description");
  auto answer = rtc::createAnswer(*remote_, answerParams(config_.videoAnswerer.get()));
  if (!answer) return answer.error();
  // The media part may refuse a section the offer check took: a section accepted after it
  // carries the transport now, with its own credentials and candidates, and a second agent
  // with nothing left to carry goes.
  if (!answer->unbundled) stopLinks(1);
  for (std::size_t i = 0; i < links_.size(); ++i) {
    const auto& transport = i == 0 ? answer->transport : *answer->unbundled;
    // Adopted again only when another section now carries the transport. If the check chose
    // section 0 and the video part refuses it in favour of section 1, then 1 != 0 and the new
    // credentials and candidates go in; with equal indexes the same candidates would be added
    // twice.
    if (transport.bundleIndex != links_[i].remote->bundleIndex) {
      if (auto s = adoptRemote(i, transport); !s) return s.error();
      addDescribedCandidates(i);
    }
    // Stored in any case, as the rest of the transport can differ from the first check even when
    // the section is the same.
    links_[i].remote = transport;
  }
  localDescription_ = answer->sdp;
  return answer->sdp;
}

// Offers on the first link only. Until the local description is set it may be called again, and
// the newer offer replaces the older.
Result<std::string> PeerConnectionCore::createOffer() {
  if (closed_) return makeError("peer connection closed");
  if (remote_) return makeError("remote description already set");
  if (localSet_) return makeError("local description already set");
  Link& l = links_[0];
  OfferParams params{l.ice->localUfrag(), l.ice->localPwd(), cert_.fingerprintLine(),
                     config_.maxMessageSize, config_.offerReceiveVideo};
  Offer offer = rtc::createOffer(params);
  // In ICE the offering side takes the controlling role, which must be settled before the checks
  // begin.
  l.ice->setControlling(true);
  // No remote transport exists yet, so our own offer supplies the labels for the candidates
  // gathered before the answer.
  l.mid = offer.bundleMid;
  l.index = offer.bundleIndex;
  localDescription_ = offer.sdp;
  localOffer_ = std::move(offer);
  return localDescription_;
}

Status PeerConnectionCore::setRemoteAnswer(const std::string& sdp) {
  if (closed_) return makeError("peer connection closed");
  if (!localOffer_ || !localSet_) return makeError("no local offer");
  if (remote_) return makeError("remote description already set");
  auto parsed = parseSdp(sdp);
  if (!parsed) return parsed.error();
  auto answer = readAnswer(*parsed, *localOffer_);
  if (!answer) return answer.error();
  // Before createDtls(), which reads the peer's fingerprint from the link's remote transport.
  if (auto s = adoptRemote(0, answer->transport); !s) return s;
  remote_ = std::move(*parsed);
  if (auto s = createDtls(
          0, answer->weAreDtlsServer ? DtlsTransport::Role::Server : DtlsTransport::Role::Client);
      !s) {
    return s;
  }
  addDescribedCandidates(0);
  // Gathering began with the local offer, so ICE may have connected before the DTLS layer existed.
  // onIceState() then only noted it, and the handshake has to be started here.
  if (links_[0].iceConnected) links_[0].dtls->start();
  return {};
}

Result<std::shared_ptr<DataChannel>> PeerConnectionCore::createDataChannel(dcep::Open params) {
  if (closed_) return makeError("peer connection closed");
  const auto& remote = links_[0].remote;
  if (!remote || !localOffer_) return makeError("no answer to our offer yet");
  if (!remote->hasData) return makeError("the peer refused data channels");
  // sctp_ may still be null; onSctpConnected() opens the waiting channels later. A peer that names
  // no maximum message size is taken to accept 65536 bytes, the default for SDP data channels.
  return channels_.create(weak_from_this(), std::move(params),
                          remote->sctpMaxMessageSize.value_or(65536), sctp_.get());
}

void PeerConnectionCore::onSctpConnected() {
  // This runs on a posted turn, so the connection may have been closed since SCTP reported itself
  // connected.
  if (closed_) return;
  channels_.openWaiting(sctp_.get());
}

Status PeerConnectionCore::setLocalDescription(const std::string& sdp) {
  if (closed_) return makeError("peer connection closed");
  // The text must match the last created offer or answer exactly; an edited description is
  // refused.
  if (localDescription_.empty() || sdp != localDescription_) {
    return makeError("local description is not our answer or offer");
  }
  // Setting the same description again succeeds without gathering twice or replacing the DTLS
  // layers.
  if (localSet_) return {};
  // Set before gather(), or the first candidates would be discarded by the localCandidate hook.
  localSet_ = true;
  for (std::size_t i = 0; i < links_.size(); ++i) {
    Link& l = links_[i];
    // Answering: the offer's setup role left us ours. Offering: DTLS waits for the answer,
    // which says who is the client.
    if (!localOffer_) {
      const auto role =
          l.remote->dtlsServer ? DtlsTransport::Role::Server : DtlsTransport::Role::Client;
      if (auto s = createDtls(i, role); !s) return s;
    }
    if (auto s = l.ice->gather(); !s) return s;
    if (l.iceConnected && l.dtls) l.dtls->start();
  }
  return {};
}

// Builds the DTLS layer of one link without starting it; the callers start it once ICE is
// connected. The link must already have its remote transport, whose fingerprint the peer's
// certificate is held against.
Status PeerConnectionCore::createDtls(std::size_t i, DtlsTransport::Role role) {
  Link& l = links_[i];
  // Settled once and captured by the hooks, so the remote transports of all links have to be in
  // place before the first call.
  const bool data = i == dataLink();
  const bool media = i == mediaLink();
  DtlsTransport::Fingerprint expected{l.remote->fingerprintAlgorithm, l.remote->fingerprint};
  DtlsTransport::Hooks hooks;
  hooks.received = [this, data](std::span<const std::byte> d) {
    if (data && sctp_) sctp_->incoming(d);
  };
  hooks.state = [this, i](TransportState s, const std::string&) {
    switch (s) {
      case TransportState::Connected:
        onDtlsConnected(i);
        break;
      case TransportState::Failed:
        // The sender is shared by the whole connection, so a failure on either link ends media on
        // both. Stopping waits for datagrams being sent at that moment.
        media_->stop();
        onFailure();
        break;
      case TransportState::Closed:
        // The peer ended DTLS (close_notify): this transport cannot come back.
        media_->stop();
        onSctpClosed();
        onFailure();
        break;
      default:
        break;
    }
  };
  DtlsSrtpTransport::MediaHooks mediaHooks;
  if (media) {
    mediaHooks.received = [this](std::span<const std::byte> packet, bool rtcp) {
      std::function<void(std::span<const std::byte>, bool)> hook;
      {
        std::lock_guard lock(mu_);
        // Called directly rather than through emit(), so the packet is not copied and must not be
        // kept past the call. close() clears the hooks, which leaves this copy empty afterwards.
        hook = hooks_.media;
      }
      if (hook) hook(packet, rtcp);
    };
  }
  auto dtls = DtlsSrtpTransport::create(
      *thread_, cert_, expected,
      [this, i](std::span<const std::byte> d) {
        const Link* to = link(i);
        return to != nullptr && to->ice ? to->ice->send(d) : Status(makeError("closed"));
      },
      std::move(hooks), std::move(mediaHooks), config_.srtpProfiles);
  if (!dtls) return dtls.error();
  l.dtls = std::move(*dtls);
  l.dtls->setRole(role);
  // Data channels need the role because the DTLS client opens even stream numbers and the server
  // odd ones.
  if (data) channels_.setDtlsRole(role);
  if (media) {
    // Media is sent from the caller's thread straight to the agent.
    auto outlet = std::make_shared<IceOutlet>(l.ice->outlet());
    l.dtls->useMediaSender(media_,
                           [outlet](std::span<const std::byte> d) { return outlet->send(d); });
    // Both lambdas share one outlet, and the sender lets go of them in stop(). Once this one is
    // set it also carries lone datagrams, as a batch of one. It is installed before the DTLS
    // start, so no packet goes out ahead of it.
    media_->useBurstDown([outlet](std::span<const std::span<const std::byte>> datagrams) {
      return outlet->sendMany(datagrams);
    });
  }
  return {};
}

std::optional<std::size_t> PeerConnectionCore::linkOfCandidate(const CandidateInit& c) const {
  if (links_.size() == 1) {
    // A candidate of a section whose own transport the BUNDLE group left unused: that
    // transport's checks would fail, so it is not ours to try.
    if (!localOffer_ &&
        !candidateForTransport(*remote_, *links_[0].remote, c.sdpMid, c.sdpMLineIndex)) {
      return std::nullopt;
    }
    return 0;
  }
  for (std::size_t i = 0; i < links_.size(); ++i) {
    // The mid decides whenever it is given, and the index counts only without it. With links "0"
    // and "1", a candidate with mid "1" and index 0 goes to the second link.
    if (c.sdpMid.empty() ? c.sdpMLineIndex == links_[i].index : c.sdpMid == links_[i].mid) {
      return i;
    }
  }
  return std::nullopt;
}

Status PeerConnectionCore::addRemoteCandidate(const CandidateInit& c) {
  if (closed_) return makeError("peer connection closed");
  if (!remote_) return makeError("no remote description");
  const bool namesSection = !c.sdpMid.empty() || c.sdpMLineIndex.has_value();
  if (c.candidate.empty()) {
    // The end of the peer's candidates: of one section, or of all of them.
    const auto only = links_.size() > 1 && namesSection ? linkOfCandidate(c) : std::nullopt;
    for (std::size_t i = 0; i < links_.size(); ++i) {
      if (!only || *only == i) links_[i].ice->remoteGatheringDone();
    }
    return {};
  }
  if (links_.size() > 1 && !namesSection) {
    return makeError("candidate names no section of an unbundled connection");
  }
  auto cand = parseCandidate(c.candidate);
  if (!cand) return cand.error();
  // A section we rejected, or whose transport we do not use, has no checks to add to.
  const auto i = linkOfCandidate(c);
  // Reported as success, so the application can pass on what the peer sends without sorting it
  // first.
  if (!i) return {};
  return addCandidate(links_[*i], *cand);
}

void PeerConnectionCore::onIceState(std::size_t i, IceState s) {
  Link* l = link(i);
  if (closed_ || l == nullptr) return;
  switch (s) {
    case IceState::Checking:
      // Only from New: checks starting on a second link must not pull a later state back.
      if (state() == PeerConnectionState::New) setState(PeerConnectionState::Connecting);
      break;
    case IceState::Connected:
    case IceState::Completed:
      l->quiet = false;
      // Connected is usually followed by Completed, and this flag lets the handshake start only
      // once. Without a DTLS layer yet, setLocalDescription() or setRemoteAnswer() sees the flag
      // and starts it.
      if (!l->iceConnected) {
        l->iceConnected = true;
        if (l->dtls) l->dtls->start();
      }
      // This only brings back a connection that had been up; the first Connected is set in
      // onDtlsConnected().
      if (state() == PeerConnectionState::Disconnected && allLinksUp()) {
        setState(PeerConnectionState::Connected);
      }
      break;
    case IceState::Disconnected:
      l->quiet = true;
      // Losing ICE during the first handshake leaves the state at Connecting, but quiet still
      // records it for allLinksUp().
      if (state() == PeerConnectionState::Connected) setState(PeerConnectionState::Disconnected);
      break;
    case IceState::Failed:
      onFailure();
      break;
    default:
      break;
  }
}

bool PeerConnectionCore::allLinksUp() const {
  // With two links, one finished handshake is not enough. On an empty list this would be true, so
  // callers first check that their link exists.
  return std::all_of(links_.begin(), links_.end(),
                     [](const Link& l) { return l.dtls && l.dtls->connected() && !l.quiet; });
}

void PeerConnectionCore::onDtlsConnected(std::size_t i) {
  if (closed_ || link(i) == nullptr) return;
  const auto& remote = links_[i].remote;
  // SCTP is created once, on the link that carries data, and only if the peer accepted data
  // channels.
  if (i == dataLink() && remote && remote->hasData && !sctp_) {
    SctpTransport::Hooks hooks;
    hooks.received = [this](SctpMessage m) { onSctpMessage(m.stream, m.ppid, std::move(m.data)); };
    hooks.state = [this](TransportState s, const std::string&) {
      if (s == TransportState::Connected) {
        // Reached from inside usrsctp: the channels' DCEP messages go on a later turn.
        thread_->post([weak = weak_from_this()] {
          if (auto self = weak.lock()) self->onSctpConnected();
        });
      } else if (s == TransportState::Closed) {
        onSctpClosed();
      }
    };
    SctpTransport::StreamHooks streams;
    streams.streamReset = [this](std::uint16_t stream) { onStreamReset(stream); };
    streams.outgoingReset = [this](std::uint16_t stream) { channels_.outgoingReset(stream); };
    streams.drained = [this](std::uint16_t stream, std::size_t buffered) {
      channels_.setBufferedAmount(stream, buffered);
    };
    auto sctp = SctpTransport::create(
        *thread_, config_.maxMessageSize, remote->sctpMaxMessageSize.value_or(65536),
        [this, i](std::span<const std::byte> d) {
          const Link* l = link(i);
          return l != nullptr && l->dtls ? l->dtls->send(d) : Status(makeError("closed"));
        },
        std::move(hooks), std::move(streams), config_.acceptStreamResets);
    // Stored in sctp_ only after a successful start, so the other methods never see an association
    // that failed to begin.
    if (!sctp || !(*sctp)->start(remote->sctpPort)) {
      onFailure();
      return;
    }
    sctp_ = std::move(*sctp);
  }
  // Does not wait for the SCTP association: Connected can be reported while data channels are
  // still opening.
  if (allLinksUp()) setState(PeerConnectionState::Connected);
}

void PeerConnectionCore::onFailure() {
  if (closed_) return;
  setState(PeerConnectionState::Failed);
}

void PeerConnectionCore::onSctpMessage(std::uint16_t stream, std::uint32_t ppid,
                                       std::vector<std::byte> message) {
  if (closed_) return;
  // A channel the peer has just opened goes to the data-channel hook.
  if (auto opened =
          channels_.incoming(stream, ppid, std::move(message), sctp_.get(), weak_from_this())) {
    emit(&Hooks::dataChannel, opened);
  }
}

void PeerConnectionCore::onStreamReset(std::uint16_t stream) {
  channels_.streamReset(stream, sctp_.get());
}

void PeerConnectionCore::onSctpClosed() {
  if (closed_) return;
  channels_.closeAll();
}

Status PeerConnectionCore::sendOnChannel(std::uint16_t stream, std::uint32_t ppid,
                                         std::span<const std::byte> data,
                                         const SctpTransport::SendOptions& options) {
  if (closed_ || !sctp_) return makeError("data channel closed");
  auto sent = sctp_->send(stream, ppid, data, options);
  // Only a remaining backlog is recorded here; the drained hook reports later changes in the
  // buffered amount.
  if (const std::size_t buffered = sctp_->bufferedAmount(stream); buffered > 0) {
    channels_.setBufferedAmount(stream, buffered);
  }
  return sent;
}

void PeerConnectionCore::closeChannel(std::uint16_t stream) {
  channels_.close(stream, sctp_.get());
}

void PeerConnectionCore::setState(PeerConnectionState s) {
  {
    std::lock_guard lock(mu_);
    // Repeated states raise no event, and nothing leads out of Closed.
    if (state_ == s || state_ == PeerConnectionState::Closed) return;
    state_ = s;
  }
  emit(&Hooks::connectionState, s);
}

namespace {

// Layers of a connection that were stopped, freed on a later turn of the loop, once no call is
// on their stack (close() may be reached from inside a layer: the media hook runs within
// DTLS-SRTP). The association goes first, the proxies last, after the ICE agents that use them.
template <class Link>
struct Stopped {
  std::unique_ptr<SctpTransport> sctp;
  std::vector<Link> links;
  std::vector<std::unique_ptr<TlsTurnProxy>> proxies;
};

template <class Link>
void freeLater(NetworkThread& thread, Stopped<Link> layers) {
  // The shared pointer is needed because std::function requires a copyable callable, and the
  // layers are held by unique pointers.
  thread.post([stopped = std::make_shared<Stopped<Link>>(std::move(layers))] {
    // Spelled out because members are destroyed in reverse order of declaration, which would take
    // the proxies first and the association last.
    stopped->sctp.reset();
    for (auto& l : stopped->links)
      l.dtls.reset();
    // A second loop, so that all DTLS layers are gone before the first agent they send through.
    for (auto& l : stopped->links)
      l.ice.reset();
    stopped->proxies.clear();
  });
}

}  // namespace

void PeerConnectionCore::stopLinks(std::size_t first) {
  if (first >= links_.size()) return;  // nothing to stop
  Stopped<Link> stopped;
  for (std::size_t i = first; i < links_.size(); ++i) {
    // DTLS closes while its agent is still open, since whatever it sends goes out through that
    // agent.
    if (links_[i].dtls) links_[i].dtls->close();
    if (links_[i].ice) links_[i].ice->close();
    stopped.links.push_back(std::move(links_[i]));
  }
  // Only the tail is removed, so the indexes captured by the hooks of the remaining links stay
  // right.
  links_.erase(links_.begin() + static_cast<std::ptrdiff_t>(first), links_.end());
  freeLater(*thread_, std::move(stopped));
}

void PeerConnectionCore::close() {
  if (closed_) return;
  std::function<void(PeerConnectionState)> stateHook;
  // Taken out first, so that an SCTP close reported during the teardown finds no channels left;
  // they are told once, at the end.
  std::vector<std::shared_ptr<DataChannel>> channels = channels_.takeAll();
  // Before the agents close: when this returns, no thread is still handing a datagram to the
  // outlet.
  media_->stop();
  Stopped<Link> stopped;
  if (sctp_) sctp_->close();
  stopped.sctp = std::move(sctp_);
  for (auto& l : links_) {
    if (l.dtls) l.dtls->close();
    if (l.ice) l.ice->close();
    stopped.links.push_back(std::move(l));
  }
  links_.clear();
  stopped.proxies = std::move(proxies_);
  freeLater(*thread_, std::move(stopped));
  {
    std::lock_guard lock(mu_);
    // Written under the lock because emit() reads it there. The methods that read it without the
    // lock run on this same thread.
    closed_ = true;
    bool changed = state_ != PeerConnectionState::Closed;
    state_ = PeerConnectionState::Closed;
    // Saved before the hooks are cleared, and only if the state really changes. Clearing them also
    // releases whatever the application's callbacks had captured.
    if (changed) stateHook = hooks_.connectionState;
    hooks_ = Hooks{};
  }
  for (auto& c : channels) {
    // Application code may run from here on, so the lock is released and closed_ already set: a
    // nested close() returns at once.
    c->setState(DataChannel::State::Closed);
    c->notifyClosed();
  }
  if (stateHook) stateHook(PeerConnectionState::Closed);
}

}  // namespace kelto::rtc
