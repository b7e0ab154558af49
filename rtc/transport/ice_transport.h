// ICE (libnice): one stream, one component (BUNDLE with rtcp-mux), trickle in both
// directions, STUN and TURN servers, and an optional relay-only policy. The agent is the
// controlled one (we answer) unless the side that offers makes it controlling.
// Lives on the network thread: every method is called there, and every hook runs there. The
// one exception is an Outlet, which sends from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "rtc/parse/candidate.h"
#include "rtc/parse/ice_server_url.h"
#include "rtc/transport/glib_handles.h"
#include "rtc/transport/ice_liveness.h"
#include "rtc/transport/network_thread.h"

typedef struct _NiceAgent NiceAgent;

namespace kelto::rtc {

// A resolved server as the ICE agent uses it.
struct IceRelay {
  IceServerUrl url;
  std::string address;  // numeric address the agent connects to
  std::uint16_t port = 0;
  std::string username;
  std::string password;
  // Set for "turns:" servers: the agent speaks TURN over TCP to address:port, a loopback
  // port of ours that carries it through TLS to the server (TlsTurnProxy).
  bool throughTlsProxy = false;
};

enum class IceState { New, Checking, Connected, Completed, Failed, Disconnected, Closed };

// The selected pair as senders on other threads use it: its local socket and the remote
// address, while the pair is usable and its local candidate is not relayed. Kept by the
// network thread; read under its lock.
struct IceRoute;

// Sends datagrams on the selected pair from any thread (nice_agent_send takes the agent's own
// lock). Holds a reference on the agent, so it stays valid after the transport is closed;
// sends then fail. Release it on the network thread, where the agent is used.
class IceOutlet {
 public:
  IceOutlet() = default;
  // With `consent`, nothing is sent once it is no longer granted.
  IceOutlet(GObjectRef<NiceAgent> agent, unsigned stream, std::shared_ptr<IceRoute> route = nullptr,
            std::shared_ptr<const IceConsent> consent = nullptr);
  IceOutlet(IceOutlet&& o) noexcept = default;
  IceOutlet& operator=(IceOutlet&& o) noexcept = default;
  IceOutlet(const IceOutlet&) = delete;
  IceOutlet& operator=(const IceOutlet&) = delete;

  explicit operator bool() const { return agent_ != nullptr; }
  Status send(std::span<const std::byte> data) const;
  // Sends the datagrams in order and returns how many were taken; a refused one is skipped.
  // A host or server-reflexive pair is sent to on its socket directly, in batches (sendDatagrams:
  // sendmmsg, runs of equal sizes segmented by the kernel); a relayed pair (TURN framing), or
  // none usable, goes through the agent.
  std::size_t sendMany(std::span<const std::span<const std::byte>> datagrams) const;

 private:
  GObjectRef<NiceAgent> agent_;
  unsigned stream_ = 0;
  std::shared_ptr<IceRoute> route_;
  std::shared_ptr<const IceConsent> consent_;
};

class IceTransport {
  // Lets create() use make_unique while nothing else constructs one.
  struct Private {
    explicit Private() = default;
  };

 public:
  struct Config {
    std::vector<IceRelay> stunServers;
    std::vector<IceRelay> turnServers;
    bool relayOnly = false;
    // Gather only on these local addresses (numeric). Empty: every usable interface.
    std::vector<std::string> localAddresses;
    // Accept only loopback remote candidates (tests keep every packet on the machine).
    bool loopbackOnly = false;
    // The clock consent runs on (IceConsent); none: the steady system clock.
    Clock* clock = nullptr;
  };
  struct Hooks {
    std::function<void(const IceCandidate&)> localCandidate;
    std::function<void()> gatheringDone;
    std::function<void(IceState)> stateChanged;
    std::function<void(std::span<const std::byte>)> received;
  };

  static constexpr int kMaxRemoteCandidates = 64;
  // A peer silent this many seconds makes the state "disconnected" until it is heard again.
  static constexpr int kQuietLooks = 5;

  static Result<std::unique_ptr<IceTransport>> create(NetworkThread& thread, Config config,
                                                      Hooks hooks);
  IceTransport(Private, NetworkThread& thread, Config config, Hooks hooks);
  ~IceTransport();
  IceTransport(const IceTransport&) = delete;
  IceTransport& operator=(const IceTransport&) = delete;

  const std::string& localUfrag() const { return ufrag_; }
  const std::string& localPwd() const { return pwd_; }

  // The offering side controls (nominates the pair); call before the checks start.
  void setControlling(bool controlling);
  Status setRemoteCredentials(const std::string& ufrag, const std::string& pwd);
  Status gather();
  // Candidates of mDNS names (".local") cannot be resolved here and are skipped without
  // error; the peer's checks make them known as peer-reflexive candidates. At most
  // kMaxRemoteCandidates are taken.
  Status addRemoteCandidate(const IceCandidate& candidate);
  // Remote candidates taken so far.
  int remoteCandidates() const { return remoteCandidates_; }
  void remoteGatheringDone();
  // Sends one datagram on the selected pair; refused once the peer's consent has expired.
  Status send(std::span<const std::byte> data);
  // A sender for other threads (refusing too once consent has expired); empty once closed.
  IceOutlet outlet() const;
  // Stops the agent; no hook runs afterwards. TURN allocations are released in the background.
  void close();

 private:
  std::vector<std::string> localAddresses() const;
  Status init();
  // Trampolines of the agent's signals and of its receive callback: each recovers the transport
  // from `self` and runs the member beside it, inside guardCallback (base/c_callback.h).
  static void onCandidate(NiceAgent*, void* candidate, void* self);
  static void onGatheringDone(NiceAgent*, unsigned stream, void* self);
  static void onStateChanged(NiceAgent*, unsigned stream, unsigned component, unsigned state,
                             void* self);
  static void onReceive(NiceAgent*, unsigned stream, unsigned component, unsigned len, char* buf,
                        void* self);
  static void onSelectedPair(NiceAgent*, unsigned stream, unsigned component, char*, char*,
                             void* self);
  void localCandidate(void* candidate);
  void componentState(unsigned state);
  void datagram(std::span<const std::byte> data);
  // Publishes the selected pair to the outlets (network thread).
  void updateRoute(unsigned state);
  // Looks at the peer's traffic once a second while connected (see IceLiveness), and at its
  // consent: once that has expired the transport reports "failed" and looks no more.
  void watchLiveness();
  void reportState(IceState state);

  NetworkThread& thread_;
  Config config_;
  Hooks hooks_;
  // The agent's last owner is its asynchronous close: the TURN allocations are released first.
  struct CloseAgent {
    void operator()(NiceAgent* agent) const;
  };
  std::unique_ptr<NiceAgent, CloseAgent> agent_;  // released in close()
  unsigned stream_ = 0;
  std::string ufrag_;
  std::string pwd_;
  bool haveRemoteCredentials_ = false;
  int remoteCandidates_ = 0;
  bool closed_ = false;
  unsigned componentState_ = 0;
  std::shared_ptr<IceRoute> route_;
  std::uint64_t received_ = 0;  // datagrams from the peer
  IceLiveness liveness_{kQuietLooks};
  std::shared_ptr<IceConsent> consent_;
  bool consentExpired_ = false;  // reported as "failed"; the agent's states are ignored since
  NetworkThread::Timer livenessTimer_;
};

}  // namespace kelto::rtc
