// The ICE outlet's batched sends on a real pair over loopback: our (controlled) transport
// against a plain controlling libnice agent on the same network thread. Every datagram of a
// burst arrives whole and in order on the selected host pair, and nothing is sent once the
// transport is closed.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nice/agent.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtc/candidate.h"
#include "rtc/ice_transport.h"
#include "rtc/network_thread.h"

namespace kelto::rtc {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kComponent = 1;

// Polls `done` every 5 ms for at most `limit`.
template <class F>
bool waitFor(F done, std::chrono::milliseconds limit = 10s) {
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
  std::mutex mu;
  std::vector<std::vector<std::byte>> received;
  std::atomic<bool> gathered{false};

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
    g_object_set(agent, "controlling-mode", TRUE, "upnp", FALSE, "ice-tcp", FALSE, nullptr);
    NiceAddress local;
    nice_address_init(&local);
    nice_address_set_from_string(&local, "127.0.0.1");
    nice_agent_add_local_address(agent, &local);
    g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(&Peer::onGathered), this);
    stream = nice_agent_add_stream(agent, 1);
    nice_agent_set_local_credentials(agent, stream, "peerufrag", "peerpasswordpeerpassword");
    nice_agent_attach_recv(agent, stream, kComponent, context, &Peer::onReceive, this);
    nice_agent_gather_candidates(agent, stream);
  }
  std::vector<std::string> candidates() const {
    std::vector<std::string> out;
    GSList* locals = nice_agent_get_local_candidates(agent, stream, kComponent);
    for (GSList* i = locals; i != nullptr; i = i->next) {
      gchar* line =
          nice_agent_generate_local_candidate_sdp(agent, static_cast<NiceCandidate*>(i->data));
      if (line != nullptr) out.emplace_back(line + 2);  // without "a="
      g_free(line);
    }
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
      GSList list{c, nullptr};
      nice_agent_set_remote_candidates(agent, stream, kComponent, &list);
      nice_candidate_free(c);
    }
  }
  void stop() {
    if (agent == nullptr) return;
    nice_agent_attach_recv(agent, stream, kComponent, nullptr, nullptr, nullptr);
    nice_agent_remove_stream(agent, stream);
    g_object_unref(agent);
    agent = nullptr;
  }
};

TEST(IceOutlet, BurstsArriveWholeAndInOrderOnTheSelectedPair) {
  auto thread = NetworkThread::acquire();
  Peer peer;
  std::mutex mu;
  std::vector<std::string> ours;
  std::atomic<bool> oursGathered{false};
  std::atomic<bool> connected{false};
  std::unique_ptr<IceTransport> ice;

  ASSERT_TRUE(thread->invoke([&]() -> bool {
    IceTransport::Config config;
    config.localAddresses = {"127.0.0.1"};
    config.loopbackOnly = true;
    IceTransport::Hooks hooks;
    hooks.localCandidate = [&](const IceCandidate& c) {
      std::lock_guard lock(mu);
      ours.push_back(formatCandidate(c));
    };
    hooks.gatheringDone = [&] { oursGathered = true; };
    hooks.stateChanged = [&](IceState s) {
      if (s == IceState::Connected || s == IceState::Completed) connected = true;
    };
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
    return true;
  }));
  ASSERT_TRUE(waitFor([&] { return connected.load(); })) << "no pair selected";
  IceOutlet outlet = thread->invoke([&] { return ice->outlet(); });

  // Bursts of `count` datagrams of `size` + i bytes, each filled with its index, one call each,
  // small enough for the peer's receive buffer: they arrive whole and in order.
  std::vector<std::vector<std::byte>> packets;
  std::vector<std::span<const std::byte>> views;
  auto burst = [&](int count, std::size_t size) {
    packets.clear();
    views.clear();
    for (int i = 0; i < count; ++i)
      packets.emplace_back(size + static_cast<std::size_t>(i), std::byte(i));
    for (const auto& p : packets)
      views.emplace_back(p);
    {
      std::lock_guard lock(peer.mu);
      peer.received.clear();
    }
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
  };
  burst(100, 60);   // more than one sendmmsg call (IceOutlet::kMaxBatch)
  burst(40, 1100);  // full-size media packets
  burst(1, 1200);
  EXPECT_TRUE(outlet.send(packets[0]).ok());
  EXPECT_EQ(outlet.sendMany({}), 0u);

  thread->invoke([&] { ice->close(); });
  EXPECT_EQ(outlet.sendMany(views), 0u) << "nothing leaves a closed transport";
  EXPECT_FALSE(outlet.send(packets[0]).ok());
  thread->invoke([&] {
    outlet = IceOutlet();
    ice.reset();
    peer.stop();
  });
}

}  // namespace
}  // namespace kelto::rtc
