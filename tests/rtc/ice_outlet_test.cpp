// The ICE outlet's batched sends on a real pair over loopback: our (controlled) transport
// against a plain controlling libnice agent on the same network thread. Every datagram of a
// burst arrives whole and in order, on a host pair and through a TURN relay, and nothing is sent
// once the transport is closed.
#include <arpa/inet.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nice/agent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/process.h"
#include "rtc/parse/candidate.h"
#include "rtc/parse/ice_server_url.h"
#include "rtc/transport/ice_transport.h"
#include "rtc/transport/network_thread.h"
#include "tests/rtc/loopback.h"

namespace kelto::rtc {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kComponent = 1;

// Polls `done` every 5 ms for at most `limit`.
template <class F>
bool waitFor(F done, std::chrono::milliseconds limit = 10s) {
  // The steady clock is not moved by changes of the system time. The condition is tested before
  // the limit, so it is tried at least once.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The far end: a controlling agent on 127.0.0.1 that records what it receives.
struct Peer {
  NiceAgent* agent = nullptr;
  unsigned stream = 0;
  // Guards `received`, which the network thread fills and the test thread reads. `gathered` is
  // only a flag to poll, so an atomic is enough.
  std::mutex mu;
  std::vector<std::vector<std::byte>> received;
  std::atomic<bool> gathered{false};

  // A C callback has no object of its own, so the Peer comes in through the user pointer. The
  // bytes are copied because the buffer belongs to the agent and is valid only during the call.
  static void onReceive(NiceAgent*, unsigned, unsigned, unsigned len, char* buf, void* self) {
    auto* p = static_cast<Peer*>(self);
    std::lock_guard lock(p->mu);
    auto* b = reinterpret_cast<const std::byte*>(buf);
    p->received.emplace_back(b, b + len);
  }
  static void onGathered(NiceAgent*, unsigned, void* self) {
    static_cast<Peer*>(self)->gathered = true;
  }

  void start(GMainContext* context) {
    agent = nice_agent_new_full(context, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_NONE);
    // This side controls, which leaves the controlled role to our transport. Without UPnP and
    // ICE-TCP the agent offers plain UDP candidates only.
    g_object_set(agent, "controlling-mode", TRUE, "upnp", FALSE, "ice-tcp", FALSE, nullptr);
    NiceAddress local;
    nice_address_init(&local);
    nice_address_set_from_string(&local, "127.0.0.1");
    // With an explicit address the agent gathers on loopback alone instead of on each interface of
    // the machine.
    nice_agent_add_local_address(agent, &local);
    // Connected before gathering starts, or the signal could fire with nobody listening and
    // connect() would wait in vain.
    g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(&Peer::onGathered), this);
    stream = nice_agent_add_stream(agent, 1);
    // Fixed values, because connect() hands the same two strings to our transport as the remote
    // credentials.
    nice_agent_set_local_credentials(agent, stream, "peerufrag", "peerpasswordpeerpassword");
    // Attaching also lets the agent read its sockets on this context. Without it the connectivity
    // checks would not be answered, so it is needed even before data flows.
    nice_agent_attach_recv(agent, stream, kComponent, context, &Peer::onReceive, this);
    nice_agent_gather_candidates(agent, stream);
  }
  std::vector<std::string> candidates() const {
    std::vector<std::string> out;
    GSList* locals = nice_agent_get_local_candidates(agent, stream, kComponent);
    for (GSList* i = locals; i != nullptr; i = i->next) {
      // The agent writes a whole SDP attribute. Skipping 2 characters leaves the "candidate:" form
      // that parseCandidate is given and that addRemote() expects.
      gchar* line =
          nice_agent_generate_local_candidate_sdp(agent, static_cast<NiceCandidate*>(i->data));
      if (line != nullptr) out.emplace_back(line + 2);  // without "a="
      g_free(line);
    }
    // The list and the candidates in it are copies that belong to the caller.
    g_slist_free_full(locals, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
    return out;
  }
  void addRemote(const std::string& ufrag, const std::string& pwd,
                 const std::vector<std::string>& lines) {
    nice_agent_set_remote_credentials(agent, stream, ufrag.c_str(), pwd.c_str());
    for (const auto& l : lines) {
      const std::string sdp = "a=" + l;
      NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(agent, stream, sdp.c_str());
      if (c == nullptr) continue;
      // A list of one node on the stack is enough, as the agent copies what it takes and the
      // parsed candidate is freed right after. A line that the agent cannot parse is skipped.
      GSList list{c, nullptr};
      nice_agent_set_remote_candidates(agent, stream, kComponent, &list);
      nice_candidate_free(c);
    }
  }
  // Does nothing if the agent was never started or is already stopped. The receive callback is
  // detached first, so no datagram reaches this object while the stream is taken down.
  void stop() {
    if (agent == nullptr) return;
    nice_agent_attach_recv(agent, stream, kComponent, nullptr, nullptr, nullptr);
    nice_agent_remove_stream(agent, stream);
    g_object_unref(agent);
    agent = nullptr;
  }
};

// Our transport connected to the peer over loopback, and the outlet of it.
class IceOutletTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The outlet is let go before the transport it came from. All of this happens on the network
    // thread, where both agents run their callbacks.
    thread->invoke([&] {
      outlet = IceOutlet();
      ice.reset();
      peer.stop();
    });
  }

  void connect(IceTransport::Config config) {
    ASSERT_TRUE(thread->invoke([&]() -> bool {
      IceTransport::Hooks hooks;
      hooks.localCandidate = [this](const IceCandidate& c) {
        std::lock_guard lock(mu);
        ours.push_back(formatCandidate(c));
      };
      hooks.gatheringDone = [this] { oursGathered = true; };
      hooks.stateChanged = [this](IceState s) {
        if (s == IceState::Connected || s == IceState::Completed) connected = true;
        std::lock_guard lock(mu);
        states.push_back(s);
      };
      hooks.received = [this](std::span<const std::byte>) { ++heard; };
      auto t = IceTransport::create(*thread, config, hooks);
      if (!t) return false;
      ice = std::move(*t);
      peer.start(thread->context());
      return static_cast<bool>(ice->gather());
    }));
    ASSERT_TRUE(waitFor([&] { return oursGathered && peer.gathered; }));
    ASSERT_TRUE(thread->invoke([&]() -> bool {
      if (!ice->setRemoteCredentials("peerufrag", "peerpasswordpeerpassword")) return false;
      for (const auto& line : peer.candidates()) {
        auto c = parseCandidate(line);
        if (!c || !ice->addRemoteCandidate(*c)) return false;
      }
      std::lock_guard lock(mu);
      peer.addRemote(ice->localUfrag(), ice->localPwd(), ours);
      return !ours.empty();
    }));
    ASSERT_TRUE(waitFor([&] { return connected.load(); })) << "no pair selected";
    outlet = thread->invoke([&] { return ice->outlet(); });
  }

  // A burst of `count` datagrams of `size` + i bytes, each filled with its index, in one call,
  // small enough for the peer's receive buffer: they arrive whole and in order.
  void expectBurst(int count, std::size_t size) {
    // The views point into the packets, so both are rebuilt together, packets first. They stay
    // fields so that a test can send the last burst again.
    packets.clear();
    views.clear();
    // With size 60 the datagrams have 60, 61, 62 bytes and so on, filled with 0, 1, 2. A cut,
    // merged or swapped datagram then differs from the one expected at its index.
    for (int i = 0; i < count; ++i)
      packets.emplace_back(size + static_cast<std::size_t>(i), std::byte(i));
    for (const auto& p : packets)
      views.emplace_back(p);
    {
      // Datagrams of an earlier burst would otherwise count towards this one.
      std::lock_guard lock(peer.mu);
      peer.received.clear();
    }
    // The return value says how many datagrams were handed over; whether they arrived is checked
    // separately below.
    EXPECT_EQ(outlet.sendMany(views), static_cast<std::size_t>(count));
    ASSERT_TRUE(waitFor([&] {
      std::lock_guard lock(peer.mu);
      return peer.received.size() >= static_cast<std::size_t>(count);
    })) << "datagrams lost on loopback";
    std::lock_guard lock(peer.mu);
    ASSERT_EQ(peer.received.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
      EXPECT_EQ(peer.received[static_cast<std::size_t>(i)], packets[static_cast<std::size_t>(i)])
          << i;
  }

  std::shared_ptr<NetworkThread> thread = NetworkThread::acquire();
  Peer peer;
  std::mutex mu;
  std::vector<std::string> ours;  // our candidates, guarded by mu
  std::atomic<bool> oursGathered{false};
  std::atomic<bool> connected{false};
  std::vector<IceState> states;  // guarded by mu
  std::atomic<int> heard{0};     // datagrams from the peer
  std::unique_ptr<IceTransport> ice;
  IceOutlet outlet;
  std::vector<std::vector<std::byte>> packets;
  std::vector<std::span<const std::byte>> views;
};

TEST_F(IceOutletTest, BurstsArriveWholeAndInOrderOnTheSelectedPair) {
  // Fatal failures in connect() end only that function, so the wrapper is what stops the test when
  // no connection comes up.
  auto config = onLoopback<IceTransport::Config>();
  ASSERT_NO_FATAL_FAILURE(connect(config));
  expectBurst(100, 60);   // more than one system call (kUdpBatchDatagrams)
  expectBurst(40, 1100);  // full-size media packets
  expectBurst(1, 1200);
  EXPECT_TRUE(outlet.send(packets[0]).ok());
  EXPECT_EQ(outlet.sendMany({}), 0u);

  thread->invoke([&] { ice->close(); });
  // The views still hold the 1200-byte datagram of the last burst, so 0 means a refusal and not an
  // empty input as above.
  EXPECT_EQ(outlet.sendMany(views), 0u) << "nothing leaves a closed transport";
  EXPECT_FALSE(outlet.send(packets[0]).ok());
}

// Consent on the transport's clock: the peer here answers the agent's checks but sends nothing
// of its own until told. 29.9 s after the pair worked, and 29.9 s after the peer was last
// heard, we still send; at 30 s nothing leaves, by the outlet (media) or the transport (DTLS),
// the transport reports "failed" at its next look, and the peer heard again changes nothing.
TEST_F(IceOutletTest, NothingIsSentThirtySecondsAfterThePeerWasLastHeard) {
  ManualClock clock;
  auto config = onLoopback<IceTransport::Config>();
  config.clock = &clock;
  ASSERT_NO_FATAL_FAILURE(connect(config));
  // The pair confirmed (nominated) renews consent too; let that happen before time moves.
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(mu);
    return std::find(states.begin(), states.end(), IceState::Completed) != states.end();
  }));
  auto peerSays = [&] {
    const int before = heard;
    thread->invoke([&] {
      const char hello[] = "still here";
      nice_agent_send(peer.agent, peer.stream, kComponent, sizeof hello, hello);
    });
    return waitFor([&] { return heard > before; });
  };
  auto transportSends = [&] { return thread->invoke([&] { return ice->send(views[0]).ok(); }); };

  clock.advance(29900ms);
  expectBurst(3, 100);
  EXPECT_TRUE(transportSends());
  ASSERT_TRUE(peerSays());
  clock.advance(29900ms);
  expectBurst(3, 100);
  EXPECT_TRUE(transportSends());

  clock.advance(100ms);
  EXPECT_EQ(outlet.sendMany(views), 0u) << "sent 30 s after the peer was last heard";
  EXPECT_FALSE(outlet.send(packets[0]).ok());
  EXPECT_FALSE(transportSends());
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(mu);
    return !states.empty() && states.back() == IceState::Failed;
  })) << "no failure reported";
  ASSERT_TRUE(peerSays());
  EXPECT_EQ(outlet.sendMany(views), 0u) << "consent came back";
  EXPECT_FALSE(transportSends());
}

// A relayed pair needs the agent's TURN framing: the outlet sends through the agent, and the
// datagrams still arrive whole and in order through a TURN server on loopback.
TEST_F(IceOutletTest, RelayedPairGoesThroughTheAgent) {
  auto turnserver = lookPath("turnserver");
  if (!turnserver) GTEST_SKIP() << "turnserver not installed";
  // A free loopback port for the server (TCP and UDP).
  std::uint16_t port = 0;
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 lets the kernel pick a free port, which getsockname then reports. The socket is
    // closed again so that the server can bind that port.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
    ::close(fd);
  }
  // The process id in the name keeps test processes that run at the same time out of each other's
  // files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("kelto-outlet-turn-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Removes the directory however the test ends, also when an assertion returns early. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  struct RemoveDir {
    std::filesystem::path path;
    ~RemoveDir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } removeDir{dir};
  ProcessOptions options;
  options.program = *turnserver;
  options.args = {"-n",
                  "--listening-ip=127.0.0.1",
                  "--relay-ip=127.0.0.1",
                  "--listening-port=" + std::to_string(port),
                  "--min-port=49152",
                  "--max-port=65535",
                  "--realm=kelto.test",
                  "--user=kelto:loopback-only",
                  "--lt-cred-mech",
                  "--fingerprint",
                  "--no-cli",
                  "--no-multicast-peers",
                  "--allow-loopback-peers",
                  "--no-tls",
                  "--no-dtls",
                  "--pidfile=" + (dir / "turn.pid").string(),
                  "--userdb=" + (dir / "turndb").string()};
  options.out = ProcessOptions::Stdout::Null;
  auto server = Process::start(Context::root(), options);
  ASSERT_TRUE(server.ok()) << server.error().message;
  // The server has no other signal that it is ready, so a TCP connection is tried until one
  // succeeds. Each try takes a new socket, as one whose connect failed cannot be relied on again.
  ASSERT_TRUE(waitFor(
      [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return up;
      },
      5s))
      << "turnserver did not start";

  auto url = parseIceServerUrl("turn:127.0.0.1:" + std::to_string(port) + "?transport=udp");
  ASSERT_TRUE(url.ok());
  auto config = onLoopback<IceTransport::Config>();
  // Leaves relay candidates as the only ones on our side, so the selected pair has to run through
  // the TURN server. The loop after connect() confirms this for each candidate.
  config.relayOnly = true;
  config.turnServers = {IceRelay{*url, "127.0.0.1", port, "kelto", "loopback-only", false}};
  ASSERT_NO_FATAL_FAILURE(connect(config));
  {
    std::lock_guard lock(mu);
    for (const auto& c : ours)
      EXPECT_NE(c.find(" typ relay"), std::string::npos) << c;
  }
  // Datagrams of 1100 to 1129 bytes; the relay adds its framing on top of that.
  expectBurst(30, 1100);
  expectBurst(1, 1200);
  // The transport goes while its TURN server is still running. TearDown() resets both again, which
  // then has no effect.
  thread->invoke([&] {
    outlet = IceOutlet();
    ice.reset();
  });
  // Waiting after the kill collects the ended process, so that none is left behind.
  server->kill();
  (void)server->wait();
}

}  // namespace
}  // namespace kelto::rtc
