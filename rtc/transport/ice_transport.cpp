#include "rtc/transport/ice_transport.h"

#include <gio/gio.h>
#include <nice/agent.h>
#include <nice/interfaces.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <mutex>
#include <utility>

#include "base/c_callback.h"
#include "rtc/transport/udp_batch.h"

namespace kelto::rtc {

struct IceRoute {
  std::mutex mu;
  GObjectRef<GSocket> socket;  // none: send through the agent
  sockaddr_storage remote{};
  socklen_t remoteLength = 0;
  bool segmentation = true;  // cleared once the socket refuses segmented sends

  // Takes `s` (may be empty); the old socket is released after the lock.
  void replace(GObjectRef<GSocket> s, const sockaddr_storage& to, socklen_t length) {
    {
      std::lock_guard lock(mu);
      std::swap(socket, s);
      remote = to;
      remoteLength = length;
      segmentation = true;
    }
  }
};

namespace {

constexpr unsigned kComponent = 1;

std::string randomIceString(std::size_t n) {
  static constexpr char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<unsigned char> buf(n);
  if (RAND_bytes(buf.data(), static_cast<int>(n)) != 1) return {};
  std::string s;
  for (unsigned char b : buf)
    s.push_back(kChars[b % 64]);
  return s;
}

bool isLoopback(std::string_view address) {
  return address.starts_with("127.") || address == "::1";
}

IceState mapState(unsigned state) {
  switch (state) {
    case NICE_COMPONENT_STATE_GATHERING:
    case NICE_COMPONENT_STATE_CONNECTING:
      return IceState::Checking;
    case NICE_COMPONENT_STATE_CONNECTED:
      return IceState::Connected;
    case NICE_COMPONENT_STATE_READY:
      return IceState::Completed;
    case NICE_COMPONENT_STATE_FAILED:
      return IceState::Failed;
    case NICE_COMPONENT_STATE_DISCONNECTED:
      return IceState::Disconnected;
    default:
      return IceState::New;
  }
}

// Socket buffers of the selected pair's socket. The default receive buffer (about 200 KB on
// Linux) holds less than one SCTP window of 1 MiB: a burst from the peer while the network
// thread is busy overflows it, and every lost datagram halves the sender's window. The kernel
// caps the request at its own limit (net.core.rmem_max / wmem_max).
constexpr int kSocketBuffer = 4 << 20;

void enlargeSocketBuffers(NiceAgent* agent, unsigned stream) {
  auto socket =
      GObjectRef<GSocket>::adopt(nice_agent_get_selected_socket(agent, stream, kComponent));
  if (socket == nullptr) return;  // none selected yet, or a relayed pair
  const int fd = g_socket_get_fd(socket);
  if (fd >= 0) {
    for (int option : {SO_RCVBUF, SO_SNDBUF}) {
      int current = 0;
      socklen_t len = sizeof current;
      if (::getsockopt(fd, SOL_SOCKET, option, &current, &len) == 0 && current < kSocketBuffer)
        ::setsockopt(fd, SOL_SOCKET, option, &kSocketBuffer, sizeof kSocketBuffer);
    }
  }
}

// The reference the agent was created with, given back once its close has finished.
void closeDone(GObject* agent, GAsyncResult*, gpointer) {
  g_object_unref(agent);
}

}  // namespace

void IceTransport::CloseAgent::operator()(NiceAgent* agent) const {
  nice_agent_close_async(agent, closeDone, nullptr);
}

IceOutlet::IceOutlet(GObjectRef<NiceAgent> agent, unsigned stream, std::shared_ptr<IceRoute> route,
                     std::shared_ptr<const IceConsent> consent)
    : agent_(std::move(agent)),
      stream_(stream),
      route_(std::move(route)),
      consent_(std::move(consent)) {}

Status IceOutlet::send(std::span<const std::byte> data) const {
  if (agent_ == nullptr) return makeError("ice transport closed");
  if (sendMany(std::span<const std::span<const std::byte>>(&data, 1)) != 1) {
    return makeError("ice send failed");
  }
  return {};
}

std::size_t IceOutlet::sendMany(std::span<const std::span<const std::byte>> datagrams) const {
  if (agent_ == nullptr || datagrams.empty()) return 0;
  if (consent_ && !consent_->granted()) return 0;
  if (route_) {
    // The socket is taken with a reference of its own and used with no lock held: the
    // network thread may replace the pair meanwhile (the change takes effect with the next
    // call), and a full socket buffer delays only this caller.
    GObjectRef<GSocket> socket;
    sockaddr_storage remote{};
    socklen_t remoteLength = 0;
    bool segmentation = true;
    {
      std::lock_guard lock(route_->mu);
      if (route_->socket != nullptr) {
        socket = route_->socket;
        remote = route_->remote;
        remoteLength = route_->remoteLength;
        segmentation = route_->segmentation;
      }
    }
    if (socket != nullptr) {
      const int fd = g_socket_get_fd(socket);
      if (fd >= 0) {
        const bool could = segmentation;
        const std::size_t took = sendDatagrams(fd, reinterpret_cast<const sockaddr*>(&remote),
                                               remoteLength, datagrams, segmentation);
        if (could && !segmentation) {
          std::lock_guard lock(route_->mu);
          if (route_->socket.get() == socket.get()) route_->segmentation = false;
        }
        return took;
      }
    }
  }
  std::size_t took = 0;
  for (const auto& d : datagrams) {
    const int n = nice_agent_send(agent_, stream_, kComponent, static_cast<guint>(d.size()),
                                  reinterpret_cast<const gchar*>(d.data()));
    if (n >= 0 && static_cast<std::size_t>(n) == d.size()) ++took;
  }
  return took;
}

IceTransport::IceTransport(Private, NetworkThread& thread, Config config, Hooks hooks)
    : thread_(thread), config_(std::move(config)), hooks_(std::move(hooks)) {}

Result<std::unique_ptr<IceTransport>> IceTransport::create(NetworkThread& thread, Config config,
                                                           Hooks hooks) {
  auto t = std::make_unique<IceTransport>(Private{}, thread, std::move(config), std::move(hooks));
  if (auto s = t->init(); !s) return s.error();
  return t;
}

Status IceTransport::init() {
  route_ = std::make_shared<IceRoute>();
  consent_ =
      std::make_shared<IceConsent>(config_.clock != nullptr ? *config_.clock : systemClock());
  // Consent: the keepalives are connectivity checks (every 4-6 s), and the agent stops sending
  // once none has been answered for 50 s; our own consent (IceConsent) stops every send 30 s
  // after the peer was last heard. The agent's RFC 7675 option is left off: it gives up
  // after 10 s without an answer, for good (only an ICE restart, which the offering viewer
  // would have to start, lifts it), so a network that drops out for ten seconds would end the
  // picture and the control channel even though both peers are back.
  agent_.reset(nice_agent_new_full(thread_.context(), NICE_COMPATIBILITY_RFC5245,
                                   NICE_AGENT_OPTION_ICE_TRICKLE));
  if (!agent_) return makeError("cannot create ice agent");
  NiceAgent* agent = agent_.get();
  g_object_set(agent, "controlling-mode", FALSE, "ice-tcp", FALSE, "force-relay",
               config_.relayOnly ? TRUE : FALSE, "upnp", FALSE, "keepalive-conncheck", TRUE,
               nullptr);
  for (const auto& stun : config_.stunServers) {
    if (stun.url.scheme != IceServerUrl::Scheme::Stun) continue;
    g_object_set(agent, "stun-server", stun.address.c_str(), "stun-server-port",
                 static_cast<guint>(stun.port), nullptr);
    break;  // the agent takes one STUN server
  }
  for (const auto& a : localAddresses()) {
    NiceAddress addr;
    nice_address_init(&addr);
    if (!nice_address_set_from_string(&addr, a.c_str())) return makeError("bad local address");
    nice_agent_add_local_address(agent, &addr);
  }
  g_signal_connect(agent, "new-candidate-full", G_CALLBACK(&IceTransport::onCandidate), this);
  g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(&IceTransport::onGatheringDone),
                   this);
  g_signal_connect(agent, "component-state-changed", G_CALLBACK(&IceTransport::onStateChanged),
                   this);
  g_signal_connect(agent, "new-selected-pair", G_CALLBACK(&IceTransport::onSelectedPair), this);
  stream_ = nice_agent_add_stream(agent, 1);
  if (stream_ == 0) return makeError("cannot add ice stream");
  nice_agent_set_stream_name(agent, stream_, "application");
  ufrag_ = randomIceString(8);
  pwd_ = randomIceString(24);
  if (ufrag_.empty() || pwd_.empty() ||
      !nice_agent_set_local_credentials(agent, stream_, ufrag_.c_str(), pwd_.c_str())) {
    return makeError("cannot set ice credentials");
  }
  for (const auto& turn : config_.turnServers) {
    // libnice's own "TLS" relay type is not TLS; "turns:" servers come here as TCP to our
    // TLS proxy.
    NiceRelayType type = turn.url.transport == IceServerUrl::Transport::Tcp || turn.throughTlsProxy
                             ? NICE_RELAY_TYPE_TURN_TCP
                             : NICE_RELAY_TYPE_TURN_UDP;
    if (!nice_agent_set_relay_info(agent, stream_, kComponent, turn.address.c_str(), turn.port,
                                   turn.username.c_str(), turn.password.c_str(), type)) {
      return makeError("cannot set turn server");
    }
  }
  if (!nice_agent_attach_recv(agent, stream_, kComponent, thread_.context(),
                              &IceTransport::onReceive, this)) {
    return makeError("cannot attach ice receiver");
  }
  return {};
}

IceTransport::~IceTransport() {
  close();
}

void IceTransport::close() {
  if (!agent_) return;
  closed_ = true;
  livenessTimer_.cancel();
  updateRoute(NICE_COMPONENT_STATE_FAILED);
  // Unregistered before the agent goes: no callback reaches this transport afterwards.
  g_signal_handlers_disconnect_by_data(agent_.get(), this);
  nice_agent_attach_recv(agent_.get(), stream_, kComponent, thread_.context(), nullptr, nullptr);
  nice_agent_remove_stream(agent_.get(), stream_);
  agent_.reset();  // closes it (CloseAgent); outlets keep references of their own
}

void IceTransport::setControlling(bool controlling) {
  if (agent_) g_object_set(agent_.get(), "controlling-mode", controlling ? TRUE : FALSE, nullptr);
}

Status IceTransport::setRemoteCredentials(const std::string& ufrag, const std::string& pwd) {
  if (!agent_) return makeError("ice transport closed");
  if (!nice_agent_set_remote_credentials(agent_.get(), stream_, ufrag.c_str(), pwd.c_str())) {
    return makeError("cannot set remote ice credentials");
  }
  haveRemoteCredentials_ = true;
  return {};
}

// The configured addresses; else none, and the agent gathers on every interface but loopback.
// A machine with nothing but loopback (a private network namespace) can only reach itself:
// there the agent gathers on loopback rather than on nothing.
std::vector<std::string> IceTransport::localAddresses() const {
  if (!config_.localAddresses.empty()) return config_.localAddresses;
  GList* ips = nice_interfaces_get_local_ips(FALSE);
  const bool none = ips == nullptr;
  g_list_free_full(ips, g_free);
  if (none) return {"127.0.0.1"};
  return {};
}

Status IceTransport::gather() {
  if (!agent_) return makeError("ice transport closed");
  if (!nice_agent_gather_candidates(agent_.get(), stream_))
    return makeError("cannot gather candidates");
  return {};
}

Status IceTransport::addRemoteCandidate(const IceCandidate& c) {
  if (!agent_) return makeError("ice transport closed");
  if (!haveRemoteCredentials_) return makeError("no remote description");
  if (c.component != static_cast<int>(kComponent)) return {};  // rtcp-mux: one component
  if (hasMdnsAddress(c)) return {};
  if (c.transport != "udp") return {};  // our agent runs ICE over UDP only
  if (config_.loopbackOnly && !isLoopback(c.address)) return {};
  if (remoteCandidates_ >= kMaxRemoteCandidates) return makeError("too many remote candidates");
  std::string sdp = "a=" + formatCandidate(c);
  NiceCandidate* nc = nice_agent_parse_remote_candidate_sdp(agent_.get(), stream_, sdp.c_str());
  if (nc == nullptr) return makeError("unusable candidate");
  GSList list{nc, nullptr};
  int added = nice_agent_set_remote_candidates(agent_.get(), stream_, kComponent, &list);
  nice_candidate_free(nc);
  if (added < 0) return makeError("cannot add remote candidate");
  ++remoteCandidates_;
  return {};
}

void IceTransport::remoteGatheringDone() {
  if (agent_) nice_agent_peer_candidate_gathering_done(agent_.get(), stream_);
}

Status IceTransport::send(std::span<const std::byte> data) {
  NiceAgent* agent = agent_.get();
  if (agent == nullptr) return makeError("ice transport closed");
  if (!consent_->granted()) return makeError("the peer's consent has expired");
  int n = nice_agent_send(agent, stream_, kComponent, static_cast<guint>(data.size()),
                          reinterpret_cast<const gchar*>(data.data()));
  if (n < 0) return makeError("ice send failed");
  return {};
}

IceOutlet IceTransport::outlet() const {
  if (!agent_) return {};
  return IceOutlet(GObjectRef<NiceAgent>::retain(agent_.get()), stream_, route_, consent_);
}

void IceTransport::updateRoute(unsigned state) {
  componentState_ = state;
  if (!route_) return;
  GObjectRef<GSocket> socket;
  sockaddr_storage to{};
  socklen_t length = 0;
  const bool usable =
      state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY;
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  // A relayed local candidate needs the agent's TURN framing; nice_agent_get_selected_socket
  // has no socket for it either.
  if (usable && !closed_ && agent_ &&
      nice_agent_get_selected_pair(agent_.get(), stream_, kComponent, &local, &remote) &&
      local != nullptr && remote != nullptr && local->type != NICE_CANDIDATE_TYPE_RELAYED &&
      local->transport == NICE_CANDIDATE_TRANSPORT_UDP) {
    nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&to));
    length =
        nice_address_ip_version(&remote->addr) == 6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    socket = GObjectRef<GSocket>::adopt(
        nice_agent_get_selected_socket(agent_.get(), stream_, kComponent));
  }
  route_->replace(std::move(socket), to, length);
}

void IceTransport::onSelectedPair(NiceAgent*, unsigned, unsigned, char*, char*, void* self) {
  guardCallback([t = static_cast<IceTransport*>(self)] { t->updateRoute(t->componentState_); });
}

void IceTransport::onCandidate(NiceAgent*, void* candidate, void* self) {
  guardCallback([&] { static_cast<IceTransport*>(self)->localCandidate(candidate); });
}

void IceTransport::onGatheringDone(NiceAgent*, unsigned, void* self) {
  guardCallback([t = static_cast<IceTransport*>(self)] {
    if (t->hooks_.gatheringDone) t->hooks_.gatheringDone();
  });
}

void IceTransport::onStateChanged(NiceAgent*, unsigned, unsigned, unsigned state, void* self) {
  guardCallback([&] { static_cast<IceTransport*>(self)->componentState(state); });
}

void IceTransport::onReceive(NiceAgent*, unsigned, unsigned, unsigned len, char* buf, void* self) {
  guardCallback([&] {
    static_cast<IceTransport*>(self)->datagram(
        std::span(reinterpret_cast<const std::byte*>(buf), len));
  });
}

void IceTransport::localCandidate(void* candidate) {
  gchar* sdp =
      nice_agent_generate_local_candidate_sdp(agent_.get(), static_cast<NiceCandidate*>(candidate));
  if (sdp == nullptr) return;  // the agent could not write it: nothing to tell
  auto parsed = parseCandidate(sdp);
  g_free(sdp);
  if (!parsed) return;  // one the peer could not use either
  if (config_.relayOnly && parsed->type != "relay") return;
  if (hooks_.localCandidate) hooks_.localCandidate(*parsed);
}

void IceTransport::componentState(unsigned state) {
  if (consentExpired_) return;  // failed already, for good
  const bool usable =
      state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY;
  if (usable) enlargeSocketBuffers(agent_.get(), stream_);
  updateRoute(state);
  if (usable) {
    consent_->grant();  // the agent's checks have just been answered
    if (!livenessTimer_.armed()) watchLiveness();
  } else if (state == NICE_COMPONENT_STATE_FAILED) {
    livenessTimer_.cancel();
  }
  reportState(mapState(state));
}

// Also reached from the liveness timer, which must go on looking whatever the hook does.
void IceTransport::reportState(IceState state) {
  guardCallback([&] {
    if (hooks_.stateChanged) hooks_.stateChanged(state);
  });
}

void IceTransport::watchLiveness() {
  livenessTimer_ = thread_.startTimer(std::chrono::seconds(1), [this] {
    if (closed_) return;
    if (consent_->expire()) {
      // Nothing has been sent since consent ran out; the connection cannot come back.
      consentExpired_ = true;
      updateRoute(NICE_COMPONENT_STATE_FAILED);
      reportState(IceState::Failed);
      return;
    }
    switch (liveness_.look(received_)) {
      case IceLiveness::Change::Lost:
        reportState(IceState::Disconnected);
        break;
      case IceLiveness::Change::Back:
        reportState(IceState::Connected);
        break;
      case IceLiveness::Change::None:
        break;
    }
    watchLiveness();
  });
}

void IceTransport::datagram(std::span<const std::byte> data) {
  if (closed_) return;
  ++received_;
  consent_->renew();
  if (hooks_.received) hooks_.received(data);
}

}  // namespace kelto::rtc
