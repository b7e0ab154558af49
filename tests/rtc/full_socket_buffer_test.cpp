// A socket buffer that takes nothing for a while delays the media connection's pacing runner and
// no one else: while every sendDatagrams call (the media path's one way to the socket) is held,
// as a buffer the receiver does not drain would hold it, and the streaming thread goes on
// queueing frames, the shared network thread still carries a data-channel message both ways over
// SCTP and answers a STUN connectivity check on the media connection's socket. Once the socket
// takes datagrams again, every frame queued meanwhile arrives, in order.
#include <gtest/gtest.h>
#include <poll.h>
#include <stun/stunagent.h>
#include <stun/usages/ice.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "media/sample.h"
#include "rtc/media/media_peer_connection.h"
#include "rtc/transport/udp_batch.h"
#include "tests/rtc/candidate_relay.h"
#include "tests/rtc/loopback.h"
#include "video/byte_io.h"

namespace kelto::rtc {
namespace {

using namespace std::chrono_literals;

// How long a step that should happen at once may take before the test gives up on it.
constexpr auto kGiveUp = 10s;

// The socket that takes nothing: while `holding`, every sendDatagrams call waits in the probe.
struct SocketHold {
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false;
  std::size_t waiting = 0;     // calls held now
  std::size_t waitingRtp = 0;  // of those, calls carrying RTP (only the pacing runner sends it)

  static SocketHold& instance() {
    static SocketHold hold;
    return hold;
  }
  // RTP and RTCP share the socket (RFC 5761): RTCP's second byte is 192-223.
  static bool carriesRtp(std::span<const std::span<const std::byte>> datagrams) {
    for (const auto& d : datagrams) {
      if (d.size() < 2) continue;
      const auto second = std::to_integer<unsigned>(d[1]);
      if (second < 192 || second > 223) return true;
    }
    return false;
  }
  static void probe(std::span<const std::span<const std::byte>> datagrams) {
    SocketHold& h = instance();
    std::unique_lock lock(h.mu);
    if (!h.holding) return;
    const bool rtp = carriesRtp(datagrams);
    ++h.waiting;
    h.waitingRtp += rtp ? 1 : 0;
    h.cv.notify_all();
    h.cv.wait(lock, [&] { return !h.holding; });
    --h.waiting;
    h.waitingRtp -= rtp ? 1 : 0;
  }
  void start() {
    std::lock_guard lock(mu);
    holding = true;
  }
  void release() {
    {
      std::lock_guard lock(mu);
      holding = false;
    }
    cv.notify_all();
  }
  template <class Pred>
  bool waitFor(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kGiveUp, pred);
  }
};

// Installs the probe for one test; whatever happens, the socket takes datagrams again after.
struct ProbeInstalled {
  ProbeInstalled() { sendDatagramsProbe.store(&SocketHold::probe, std::memory_order_release); }
  ~ProbeInstalled() {
    SocketHold::instance().release();
    sendDatagramsProbe.store(nullptr, std::memory_order_release);
  }
};

// What the hooks of both connections report.
struct Link {
  std::mutex mu;
  std::condition_variable cv;
  PeerConnectionState mediaState = PeerConnectionState::New;
  std::vector<CandidateInit> mediaCandidates;
  std::shared_ptr<DataChannel> accepted;  // the offerer's channel, at the media connection
  bool offererOpen = false;
  std::deque<std::string> atMedia;     // messages for the media side to echo
  std::vector<std::string> atOfferer;  // echoes back at the offerer
  std::size_t rtpAtOfferer = 0;
  std::vector<unsigned> frameFillers;  // the last byte of each marker packet, in arrival order

  template <class Pred>
  bool waitFor(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kGiveUp, pred);
  }
  void update(const std::function<void()>& fn) {
    std::lock_guard lock(mu);
    fn();
    cv.notify_all();
  }
  bool sawFrame(unsigned filler) const {
    return std::find(frameFillers.begin(), frameFillers.end(), filler) != frameFillers.end();
  }
};

std::string sdpValue(const std::string& sdp, const std::string& key) {
  const auto at = sdp.find(key);
  if (at == std::string::npos) return {};
  const auto from = at + key.size();
  return sdp.substr(from, sdp.find_first_of("\r\n", from) - from);
}

// A VP8 key frame whose payload is `filler` throughout, so that its packets say which frame they
// carry.
media::MediaSample keyFrame(unsigned filler) {
  constexpr std::size_t kSize = 3000;
  media::ByteBuffer frame(kSize);
  std::memset(frame.data(), static_cast<int>(filler), kSize);
  frame.data()[0] = 0x10;  // key frame, shown
  return {std::move(frame), 33ms};
}

// One ICE connectivity check (a STUN binding request with the connection's short-term
// credentials, as a controlling peer sends it) from a socket of our own to `to`; true once its
// success response, checked with the same credentials, has come back.
class ConnectivityCheck {
 public:
  ConnectivityCheck(std::string username, std::string password)
      : username_(std::move(username)), password_(std::move(password)) {
    stun_agent_init(&agent_, STUN_ALL_KNOWN_ATTRIBUTES, STUN_COMPATIBILITY_RFC5389,
                    static_cast<StunAgentUsageFlags>(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS |
                                                     STUN_AGENT_USAGE_USE_FINGERPRINT));
  }

  ::testing::AssertionResult run(const IceCandidate& to) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return ::testing::AssertionFailure() << "no socket";
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
      return ::testing::AssertionFailure() << "cannot bind";
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(to.port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    StunMessage request;
    std::array<std::uint8_t, 1280> out{};
    std::mt19937_64 rng(std::random_device{}());
    const std::size_t n = stun_usage_ice_conncheck_create(
        &agent_, &request, out.data(), out.size(),
        reinterpret_cast<const std::uint8_t*>(username_.data()), username_.size(),
        reinterpret_cast<const std::uint8_t*>(password_.data()), password_.size(), false, true,
        0x6e0001ffu, rng(), nullptr, STUN_USAGE_ICE_COMPATIBILITY_RFC5245);
    if (n == 0) return ::testing::AssertionFailure() << "cannot build the request";
    if (::sendto(fd.get(), out.data(), n, 0, reinterpret_cast<sockaddr*>(&remote), sizeof remote) !=
        static_cast<ssize_t>(n)) {
      return ::testing::AssertionFailure() << "cannot send the request";
    }
    StunTransactionId id;
    stun_message_id(&request, id);

    const auto deadline = std::chrono::steady_clock::now() + kGiveUp;
    std::array<std::uint8_t, 1500> in{};
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      const ssize_t got = ::recv(fd.get(), in.data(), in.size(), 0);
      if (got <= 0) continue;
      // The agent also checks the new peer-reflexive pair towards us: requests are not answers.
      StunMessage reply;
      const StunValidationStatus valid =
          stun_agent_validate(&agent_, &reply, in.data(), static_cast<std::size_t>(got),
                              &ConnectivityCheck::password, this);
      if (valid != STUN_VALIDATION_SUCCESS) continue;
      StunTransactionId replyId;
      stun_message_id(&reply, replyId);
      if (stun_message_get_class(&reply) != STUN_RESPONSE ||
          std::memcmp(replyId, id, sizeof id) != 0) {
        continue;
      }
      sockaddr_storage mapped{};
      socklen_t mappedLength = sizeof mapped;
      if (stun_usage_ice_conncheck_process(&reply, &mapped, &mappedLength,
                                           STUN_USAGE_ICE_COMPATIBILITY_RFC5245) !=
          STUN_USAGE_ICE_RETURN_SUCCESS) {
        return ::testing::AssertionFailure() << "the check was refused";
      }
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no answer to the connectivity check";
  }

 private:
  static bool password(StunAgent*, StunMessage*, std::uint8_t*, std::uint16_t, std::uint8_t** key,
                       std::size_t* length, void* self) {
    auto* check = static_cast<ConnectivityCheck*>(self);
    *key = reinterpret_cast<std::uint8_t*>(check->password_.data());
    *length = check->password_.size();
    return true;
  }

  std::string username_;
  std::string password_;
  StunAgent agent_{};
};

TEST(FullSocketBuffer, HoldsThePacingRunnerWhileTheNetworkThreadAnswersStunAndSctp) {
  Link link;
  auto offererConfig = onLoopback<PeerConnectionConfig>();
  offererConfig.offerReceiveVideo = true;
  auto offerer = PeerConnection::create(offererConfig);
  ASSERT_TRUE(offerer.ok()) << offerer.error().message;
  (*offerer)->onMedia([&](std::span<const std::byte> packet, bool rtcp) {
    if (rtcp || packet.size() < 13) return;
    const bool marker = (std::to_integer<unsigned>(packet[1]) & 0x80) != 0;
    link.update([&] {
      ++link.rtpAtOfferer;
      if (marker) link.frameFillers.push_back(std::to_integer<unsigned>(packet.back()));
    });
  });

  std::atomic<std::uint64_t> generation{0};
  auto media = newPeerConnection(
      {}, {},
      [&](std::shared_ptr<DataChannel> dc) {
        dc->onMessage([&](const DataChannelMessage& m) {
          link.update([&] { link.atMedia.emplace_back(m.text()); });
        });
        link.update([&] { link.accepted = dc; });
      },
      4000, generation, [] { return std::int64_t{0}; }, onLoopback<MediaPeerConnectionOptions>());
  ASSERT_TRUE(media.ok()) << media.error().message;
  // Both closed before either goes, on every way out: their hooks use `link` and each other.
  struct CloseBoth {
    std::unique_ptr<PeerConnection>& offerer;
    std::unique_ptr<MediaPeerConnection>& media;
    ~CloseBoth() {
      offerer->close();
      media->close();
    }
  } closeBoth{*offerer, *media};

  CandidateRelay toMedia;
  CandidateRelay toOfferer;
  toMedia.deliverTo(&(*media)->connection());
  toOfferer.deliverTo(offerer->get());
  (*offerer)->onLocalCandidate([&](const CandidateInit& c) { toMedia.add(c); });
  (*media)->connection().onLocalCandidate([&](const CandidateInit& c) {
    link.update([&] { link.mediaCandidates.push_back(c); });
    toOfferer.add(c);
  });
  (*media)->onConnectionState(
      [&](PeerConnectionState s) { link.update([&] { link.mediaState = s; }); });

  auto offer = (*offerer)->createOffer();
  ASSERT_TRUE(offer.ok()) << offer.error().message;
  ASSERT_TRUE((*offerer)->setLocalDescription(*offer).ok());
  RtpCodecCapability vp8{"video/VP8", 90000, 0, "", {}};
  auto track = newLocalSampleTrack(vp8, "screen", "desk");
  ASSERT_TRUE(track.ok());
  ASSERT_TRUE((*media)->setRemoteOffer(*offer).ok());
  ASSERT_TRUE((*media)->addTrack(*track).ok());
  toMedia.open();
  auto answer = (*media)->createAnswer();
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  ASSERT_TRUE((*media)->setLocalDescription(*answer).ok());
  ASSERT_TRUE((*offerer)->setRemoteAnswer(*answer).ok());
  toOfferer.open();
  dcep::Open params;
  params.label = "control";
  auto channel = (*offerer)->createDataChannel(params);
  ASSERT_TRUE(channel.ok()) << channel.error().message;
  (*channel)->onOpen([&] { link.update([&] { link.offererOpen = true; }); });
  (*channel)->onMessage([&](const DataChannelMessage& m) {
    link.update([&] { link.atOfferer.emplace_back(m.text()); });
  });

  ASSERT_TRUE(link.waitFor([&] {
    return link.mediaState == PeerConnectionState::Connected && link.offererOpen &&
           link.accepted != nullptr;
  })) << toString((*media)->state());

  // Streaming, until the offerer has the picture and the frame written last has left: the
  // runner's queue is empty.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE((*track)->WriteSample(keyFrame(0x11)).ok());
    std::lock_guard lock(link.mu);
    if (link.rtpAtOfferer > 0) break;
  }
  ASSERT_TRUE((*track)->WriteSample(keyFrame(0x22)).ok());
  ASSERT_TRUE(link.waitFor([&] { return link.sawFrame(0x22); }));

  // The media connection's socket takes nothing from now on.
  ProbeInstalled installed;
  SocketHold& hold = SocketHold::instance();
  hold.start();
  const auto heldAt = std::chrono::steady_clock::now();
  // The streaming thread goes on writing frames; the first one takes the runner to the socket,
  // where it stays. Those after it enter the pacer meanwhile, until its queue is full.
  constexpr unsigned kFramesDuringHold = 5;
  std::atomic<unsigned> queued{0};
  std::jthread streaming([&] {
    for (unsigned i = 0; i < kFramesDuringHold; ++i) {
      EXPECT_TRUE((*track)->WriteSample(keyFrame(0x30 + i)).ok());
      {
        std::lock_guard lock(hold.mu);
        queued.fetch_add(1);
      }
      hold.cv.notify_all();
    }
  });
  // On every way out the socket takes datagrams again before the streaming thread is joined.
  struct ReleaseFirst {
    SocketHold& hold;
    ~ReleaseFirst() { hold.release(); }
  } releaseFirst{hold};
  EXPECT_TRUE(hold.waitFor([&] { return hold.waitingRtp > 0; }))
      << "the runner never reached the socket";
  EXPECT_TRUE(hold.waitFor([&] { return hold.waitingRtp > 0 && queued.load() >= 2; }))
      << "no frame entered the pacer while the runner was held at the socket";

  // SCTP both ways: a message to the media connection, its echo back.
  ASSERT_TRUE((*channel)->sendText("while the socket is full").ok());
  std::string toEcho;
  EXPECT_TRUE(link.waitFor([&] { return !link.atMedia.empty(); }))
      << "the media connection never got the message";
  {
    std::lock_guard lock(link.mu);
    if (!link.atMedia.empty()) toEcho = link.atMedia.front();
  }
  EXPECT_EQ(toEcho, "while the socket is full");
  ASSERT_TRUE(link.accepted->sendText(toEcho).ok());
  EXPECT_TRUE(link.waitFor([&] { return !link.atOfferer.empty(); })) << "the echo never came back";

  // STUN: a connectivity check on the media connection's own socket is answered.
  std::optional<IceCandidate> host;
  {
    std::lock_guard lock(link.mu);
    for (const auto& c : link.mediaCandidates) {
      auto parsed = parseCandidate(c.candidate);
      if (parsed && parsed->type == "host" && parsed->transport == "udp") host = *parsed;
    }
  }
  ASSERT_TRUE(host.has_value()) << "the media connection has no host candidate";
  ConnectivityCheck check(
      sdpValue(*answer, "a=ice-ufrag:") + ":" + sdpValue(*offer, "a=ice-ufrag:"),
      sdpValue(*answer, "a=ice-pwd:"));
  EXPECT_TRUE(check.run(*host));

  // All of it happened while the runner was still held at the socket, and the connection
  // stayed up.
  {
    std::lock_guard lock(hold.mu);
    EXPECT_GT(hold.waitingRtp, 0u) << "the runner was let go before the checks were done";
  }
  EXPECT_EQ((*media)->state(), PeerConnectionState::Connected);
  EXPECT_EQ((*offerer)->state(), PeerConnectionState::Connected);
  EXPECT_LT(queued.load(), kFramesDuringHold) << "the pacer's queue has a bound";

  // The rest of the hold, then the socket takes datagrams again: every frame arrives, in order.
  std::this_thread::sleep_until(heldAt + 200ms);
  hold.release();
  streaming.join();
  ASSERT_TRUE(link.waitFor([&] { return link.sawFrame(0x30 + kFramesDuringHold - 1); }));
  std::lock_guard lock(link.mu);
  const auto from = std::find(link.frameFillers.begin(), link.frameFillers.end(), 0x30u);
  ASSERT_NE(from, link.frameFillers.end());
  std::vector<unsigned> after(from, link.frameFillers.end());
  std::vector<unsigned> expected;
  for (unsigned i = 0; i < kFramesDuringHold; ++i)
    expected.push_back(0x30 + i);
  EXPECT_EQ(after, expected);
  EXPECT_EQ(link.atOfferer, std::vector<std::string>{"while the socket is full"});
}

}  // namespace
}  // namespace kelto::rtc
