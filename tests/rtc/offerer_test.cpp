// Our stack in the offering role against our own answerer, in one process over loopback: the
// offer and the reading of its answer, ICE with the offerer controlling, DTLS with the offerer
// as server (fingerprints checked both ways), and a channel the offerer opens with DCEP carrying
// text and binary both ways under flow control.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "rtc/parse/sdp.h"
#include "rtc/transport/network_thread.h"
#include "rtc/transport/peer_connection.h"
#include "tests/rtc/candidate_relay.h"
#include "tests/rtc/loopback.h"

namespace kelto::rtc {
namespace {

using namespace std::chrono_literals;

std::vector<std::byte> bytesOf(std::size_t n, unsigned seed) {
  std::vector<std::byte> b(n);
  unsigned x = seed | 1u;
  for (auto& v : b) {
    x = x * 1103515245u + 12345u;
    v = static_cast<std::byte>(x >> 16);
  }
  return b;
}

// Everything the hooks of both sides report, under one lock.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  PeerConnectionState offererState = PeerConnectionState::New;
  PeerConnectionState answererState = PeerConnectionState::New;
  std::shared_ptr<DataChannel> accepted;  // the channel as the answerer sees it
  bool offererOpen = false;
  std::vector<DataChannelMessage> atOfferer;
  std::vector<DataChannelMessage> atAnswerer;

  template <class Pred>
  bool waitFor(Pred pred, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, pred);
  }
  void update(const std::function<void()>& fn) {
    std::lock_guard lock(mu);
    fn();
    cv.notify_all();
  }
};

// How a test may spoil or reshape the descriptions on their way.
struct Tampering {
  bool offerFingerprint = false;   // the answerer (DTLS client) sees a wrong server fingerprint
  bool answerFingerprint = false;  // the offerer (DTLS server) sees a wrong client fingerprint
  // Rewrites the offer as another offerer would have written it.
  std::function<std::string(std::string)> rewriteOffer;
  // Our offer's receive-only video section, answered by the answerer's media part.
  bool receiveVideo = false;
  // The mid the offerer's trickled candidates name (empty: as the offerer wrote it).
  std::string candidateMid;
  // The answerer's clock (none: the system's).
  Clock* answererClock = nullptr;
};

// Answers a video section with its first codec, as the media part would.
class FirstCodecVideo : public VideoAnswerer {
 public:
  std::optional<VideoSectionAnswer> answerVideo(const SdpMedia& offered) override {
    auto c = offered.codec(std::stoi(offered.formats.front()));
    if (!c) return std::nullopt;
    VideoSectionAnswer a;
    a.codecs.push_back(*c);
    return a;
  }
};

std::string flipFingerprint(std::string sdp) {
  // The first hex digit after every "a=fingerprint:sha-256 " changes.
  const std::string key = "a=fingerprint:sha-256 ";
  for (std::size_t at = sdp.find(key); at != std::string::npos; at = sdp.find(key, at + 1)) {
    char& c = sdp[at + key.size()];
    c = c == 'A' ? 'B' : 'A';
  }
  return sdp;
}

class OffererLink : public ::testing::Test {
 protected:
  void connect(Tampering tampering = {}) {
    PeerConnectionConfig offererConfig = onLoopback<PeerConnectionConfig>();
    offererConfig.offerReceiveVideo = tampering.receiveVideo;
    PeerConnectionConfig answererConfig = onLoopback<PeerConnectionConfig>();
    if (tampering.receiveVideo) answererConfig.videoAnswerer = std::make_shared<FirstCodecVideo>();
    answererConfig.clock = tampering.answererClock;
    auto offerer = PeerConnection::create(offererConfig);
    auto answerer = PeerConnection::create(answererConfig);
    ASSERT_TRUE(offerer.ok() && answerer.ok());
    offerer_ = std::move(*offerer);
    answerer_ = std::move(*answerer);
    toAnswerer_.deliverTo(answerer_.get());
    toOfferer_.deliverTo(offerer_.get());
    offerer_->onLocalCandidate([this, mid = tampering.candidateMid](CandidateInit c) {
      if (!mid.empty()) {
        c.sdpMid = mid;
        c.sdpMLineIndex.reset();
      }
      toAnswerer_.add(c);
    });
    answerer_->onLocalCandidate([this](const CandidateInit& c) { toOfferer_.add(c); });
    offerer_->onConnectionState(
        [this](PeerConnectionState s) { ev_.update([&] { ev_.offererState = s; }); });
    answerer_->onConnectionState(
        [this](PeerConnectionState s) { ev_.update([&] { ev_.answererState = s; }); });
    answerer_->onDataChannel([this](std::shared_ptr<DataChannel> dc) {
      dc->onMessage([this](const DataChannelMessage& m) {
        ev_.update([&] { ev_.atAnswerer.push_back(m); });
      });
      ev_.update([&] { ev_.accepted = dc; });
    });

    EXPECT_FALSE(offerer_->setRemoteAnswer("v=0\r\n").ok()) << "no offer yet";
    auto offer = offerer_->createOffer();
    ASSERT_TRUE(offer.ok()) << offer.error().message;
    ASSERT_TRUE(offerer_->setLocalDescription(*offer).ok());
    std::string sent = tampering.offerFingerprint ? flipFingerprint(*offer) : *offer;
    if (tampering.rewriteOffer) sent = tampering.rewriteOffer(sent);
    auto applied = answerer_->setRemoteOffer(sent);
    ASSERT_TRUE(applied.ok()) << applied.error().message << "\n" << sent;
    toAnswerer_.open();
    auto answer = answerer_->createAnswer();
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    ASSERT_TRUE(answerer_->setLocalDescription(*answer).ok());
    ASSERT_TRUE(
        offerer_->setRemoteAnswer(tampering.answerFingerprint ? flipFingerprint(*answer) : *answer)
            .ok());
    EXPECT_FALSE(offerer_->setRemoteAnswer(*answer).ok()) << "one answer per offer";
    toOfferer_.open();
  }

  // Opens "control" from the offerer and waits until both sides have it.
  void openControl() {
    dcep::Open params;
    params.label = "control";
    auto dc = offerer_->createDataChannel(params);
    ASSERT_TRUE(dc.ok()) << dc.error().message;
    channel_ = *dc;
    channel_->onOpen([this] { ev_.update([&] { ev_.offererOpen = true; }); });
    channel_->onMessage(
        [this](const DataChannelMessage& m) { ev_.update([&] { ev_.atOfferer.push_back(m); }); });
    ASSERT_TRUE(ev_.waitFor([&] { return ev_.offererOpen && ev_.accepted != nullptr; }))
        << "offerer " << toString(offerer_->state()) << ", answerer "
        << toString(answerer_->state());
  }

  void TearDown() override {
    if (offerer_) offerer_->close();
    if (answerer_) answerer_->close();
  }

  Events ev_;
  CandidateRelay toAnswerer_;
  CandidateRelay toOfferer_;
  std::unique_ptr<PeerConnection> offerer_;
  std::unique_ptr<PeerConnection> answerer_;
  std::shared_ptr<DataChannel> channel_;
};

TEST_F(OffererLink, ChannelOpenedByTheOffererCarriesTextAndBinaryBothWays) {
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_NO_FATAL_FAILURE(openControl());
  EXPECT_EQ(ev_.offererState, PeerConnectionState::Connected);
  // The offerer is the DTLS server: its channels are on odd streams.
  EXPECT_EQ(channel_->id() % 2, 1);
  EXPECT_EQ(channel_->state(), DataChannel::State::Open);
  std::shared_ptr<DataChannel> accepted;
  {
    std::lock_guard lock(ev_.mu);
    accepted = ev_.accepted;
  }
  EXPECT_EQ(accepted->label(), "control");
  EXPECT_EQ(accepted->id(), channel_->id());
  EXPECT_TRUE(accepted->ordered());

  // A file chunk as the viewer frames it (9-byte header and 64 KiB), a small one and empty ones.
  const auto chunk = bytesOf(65545, 1);
  const auto small = bytesOf(3, 2);
  ASSERT_TRUE(channel_->sendText(R"({"type":"file.offer"})").ok());
  ASSERT_TRUE(channel_->sendBinary(chunk).ok());
  ASSERT_TRUE(channel_->sendText("").ok());
  ASSERT_TRUE(accepted->sendText(R"({"type":"file.accept"})").ok());
  ASSERT_TRUE(accepted->sendBinary(small).ok());
  ASSERT_TRUE(accepted->sendBinary({}).ok());

  ASSERT_TRUE(ev_.waitFor([&] { return ev_.atAnswerer.size() == 3 && ev_.atOfferer.size() == 3; }))
      << ev_.atAnswerer.size() << " at the answerer, " << ev_.atOfferer.size() << " at the offerer";
  std::lock_guard lock(ev_.mu);
  EXPECT_FALSE(ev_.atAnswerer[0].binary);
  EXPECT_EQ(ev_.atAnswerer[0].text(), R"({"type":"file.offer"})");
  EXPECT_TRUE(ev_.atAnswerer[1].binary);
  EXPECT_EQ(ev_.atAnswerer[1].data, chunk);
  EXPECT_FALSE(ev_.atAnswerer[2].binary);
  EXPECT_TRUE(ev_.atAnswerer[2].data.empty());
  EXPECT_EQ(ev_.atOfferer[0].text(), R"({"type":"file.accept"})");
  EXPECT_TRUE(ev_.atOfferer[1].binary);
  EXPECT_EQ(ev_.atOfferer[1].data, small);
  EXPECT_TRUE(ev_.atOfferer[2].binary);
  EXPECT_TRUE(ev_.atOfferer[2].data.empty());
}

// Consent as the connection's user sees it, on the answerer's clock. 29.9 s on, the answerer's
// messages still arrive. Once 30 s have passed since the offerer was last heard (one jump of the
// clock: whatever arrives after it comes too late), the answerer's state hook says "failed"
// within a look, and what it sends no longer leaves, while it still reads what the offerer
// sends.
TEST_F(OffererLink, ThirtySecondsAfterThePeerWasLastHeardTheConnectionFailsAndSendsNothing) {
  ManualClock clock;
  Tampering tampering;
  tampering.answererClock = &clock;
  ASSERT_NO_FATAL_FAILURE(connect(tampering));
  ASSERT_NO_FATAL_FAILURE(openControl());
  std::shared_ptr<DataChannel> accepted;
  {
    std::lock_guard lock(ev_.mu);
    accepted = ev_.accepted;
  }
  clock.advance(29900ms);
  ASSERT_TRUE(accepted->sendText("still here").ok());
  ASSERT_TRUE(ev_.waitFor([&] { return ev_.atOfferer.size() == 1; })) << "29.9 s on";

  clock.advance(31s);
  ASSERT_TRUE(ev_.waitFor([&] { return ev_.answererState == PeerConnectionState::Failed; }))
      << "answerer " << toString(answerer_->state());
  ASSERT_TRUE(accepted->sendText("gone").ok()) << "queued: the channel itself is still open";
  ASSERT_TRUE(channel_->sendText("ping").ok());
  ASSERT_TRUE(ev_.waitFor([&] { return ev_.atAnswerer.size() == 1; }))
      << "the answerer still reads";
  std::lock_guard lock(ev_.mu);
  EXPECT_EQ(ev_.atOfferer.size(), 1u) << "sent after consent expired";
  EXPECT_EQ(ev_.offererState, PeerConnectionState::Connected);
}

// Open descriptors of this process that a child started now would inherit.
std::vector<int> inheritableDescriptors() {
  std::vector<int> out;
  for (int fd = 0; fd < 4096; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags != -1 && (flags & FD_CLOEXEC) == 0) out.push_back(fd);
  }
  return out;
}

TEST_F(OffererLink, EveryDescriptorOfTheStackIsCloseOnExec) {
  // ICE sockets, the network thread's wake-ups, DTLS and SCTP: none may reach a child process.
  const auto before = inheritableDescriptors();
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_NO_FATAL_FAILURE(openControl());
  ASSERT_TRUE(channel_->sendText("x").ok());
  std::vector<int> opened;
  for (int fd : inheritableDescriptors()) {
    if (std::find(before.begin(), before.end(), fd) == before.end()) opened.push_back(fd);
  }
  EXPECT_EQ(opened, std::vector<int>{});
}

TEST_F(OffererLink, QueuedChunksDrainInOrderAndSignalLowWater) {
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_NO_FATAL_FAILURE(openControl());
  constexpr std::size_t kChunk = 65536;
  constexpr int kChunks = 160;  // 10 MiB: beyond usrsctp's 1 MiB send buffer
  constexpr std::size_t kLowMark = 1 << 20;
  std::mutex mu;
  std::condition_variable cv;
  int lows = 0;
  channel_->onBufferedAmountLow(kLowMark, [&] {
    std::lock_guard lock(mu);
    ++lows;
    cv.notify_all();
  });
  // A burst sent in one turn of the network thread, so nothing drains in between: what usrsctp
  // cannot take waits in our queue.
  std::size_t afterBurst = 0;
  auto thread = NetworkThread::acquire();
  thread->invoke([&] {
    for (int i = 0; i < kChunks; ++i) {
      std::vector<std::byte> m(kChunk, static_cast<std::byte>(i));
      ASSERT_TRUE(channel_->sendBinary(m).ok());
    }
    afterBurst = channel_->bufferedAmount();
  });
  EXPECT_GT(afterBurst, kLowMark);
  EXPECT_LE(afterBurst, kChunks * kChunk);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return lows > 0; })) << "the low-water hook ran";
  }
  EXPECT_LE(channel_->bufferedAmount(), kLowMark);
  ASSERT_TRUE(ev_.waitFor([&] { return ev_.atAnswerer.size() == kChunks; }, 30s));
  EXPECT_EQ(channel_->bufferedAmount(), 0u);
  std::lock_guard lock(ev_.mu);
  for (int i = 0; i < kChunks; ++i) {
    ASSERT_EQ(ev_.atAnswerer[i].data.size(), kChunk);
    ASSERT_EQ(ev_.atAnswerer[i].data.front(), static_cast<std::byte>(i)) << "chunk " << i;
  }
}

// A file sent as the viewer sends one, from a thread of its own: 8 MiB of 64 KiB chunks (with
// their 9-byte header), each sent only while at most 1 MiB is buffered, waiting for the
// low-water hook otherwise. The first burst is handed over while the network thread is busy, so
// the buffered amount passes the mark before SCTP has seen any of it and then falls without our
// queue ever holding 1 MiB (usrsctp takes that much): the hook must still run, every time the
// sender waits.
TEST_F(OffererLink, ASenderPacedByTheLowWaterHookNeverWaitsForEver) {
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_NO_FATAL_FAILURE(openControl());
  constexpr std::size_t kChunk = 65536 + 9;
  constexpr int kChunks = 128;
  constexpr std::size_t kLowMark = 1 << 20;
  // Shared with the hook, which may still run once the test is over.
  struct Lows {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
  };
  auto lows = std::make_shared<Lows>();
  channel_->onBufferedAmountLow(kLowMark, [lows] {
    std::lock_guard lock(lows->mu);
    ++lows->count;
    lows->cv.notify_all();
  });
  auto thread = NetworkThread::acquire();
  std::promise<void> release;
  thread->post([held = release.get_future().share()] { held.wait(); });
  int sent = 0;
  // Sends while at most the mark is buffered; false (and a failure) if a send is refused.
  auto sendWhileLow = [&] {
    while (sent < kChunks && channel_->bufferedAmount() <= kLowMark) {
      std::vector<std::byte> m(kChunk, static_cast<std::byte>(sent));
      if (auto s = channel_->sendBinary(m); !s) {
        ADD_FAILURE() << "chunk " << sent << ": " << s.error().message;
        return false;
      }
      ++sent;
    }
    return true;
  };
  const bool burst = sendWhileLow();
  const std::size_t afterBurst = channel_->bufferedAmount();
  release.set_value();
  ASSERT_TRUE(burst);
  EXPECT_GT(afterBurst, kLowMark) << "the burst is all handed over";
  // Each wait ends with a run of the hook, never with the sender looking again by itself.
  int seen = 0;
  while (sent < kChunks) {
    {
      std::unique_lock lock(lows->mu);
      ASSERT_TRUE(lows->cv.wait_for(lock, 30s, [&] { return lows->count > seen; }))
          << "no low-water hook with " << channel_->bufferedAmount() << " bytes buffered after "
          << sent << " chunks";
      seen = lows->count;
    }
    ASSERT_TRUE(sendWhileLow());
  }
  ASSERT_TRUE(ev_.waitFor([&] { return ev_.atAnswerer.size() == kChunks; }, 30s))
      << ev_.atAnswerer.size() << " chunks arrived";
  std::lock_guard lock(ev_.mu);
  for (int i = 0; i < kChunks; ++i) {
    ASSERT_EQ(ev_.atAnswerer[i].data.size(), kChunk);
    ASSERT_EQ(ev_.atAnswerer[i].data.front(), static_cast<std::byte>(i)) << "chunk " << i;
  }
}

// A fingerprint that does not match fails the handshake on the side that checks it: as the
// DTLS client (the answerer) and as the server (the offerer).
TEST_F(OffererLink, WrongFingerprintIsRefusedInEitherRole) {
  struct Case {
    const char* name;
    Tampering tampering;
  };
  Tampering offerSide;
  offerSide.offerFingerprint = true;
  Tampering answerSide;
  answerSide.answerFingerprint = true;
  for (const Case& c : {Case{"offer's fingerprint (checked by the client)", offerSide},
                        Case{"answer's fingerprint (checked by the server)", answerSide}}) {
    SCOPED_TRACE(c.name);
    ev_.update([&] {
      ev_.offererState = ev_.answererState = PeerConnectionState::New;
      ev_.accepted = nullptr;
    });
    ASSERT_NO_FATAL_FAILURE(connect(c.tampering));
    const bool clientChecks = c.tampering.offerFingerprint;
    ASSERT_TRUE(ev_.waitFor([&] {
      return (clientChecks ? ev_.answererState : ev_.offererState) == PeerConnectionState::Failed;
    }));
    {
      std::lock_guard lock(ev_.mu);
      EXPECT_NE(ev_.offererState, PeerConnectionState::Connected);
      EXPECT_NE(ev_.answererState, PeerConnectionState::Connected);
      EXPECT_EQ(ev_.accepted, nullptr);
    }
    offerer_->close();
    answerer_->close();
  }
}

// Replaces the first `from` after `at` (or everywhere, with at = npos) in place.
void replaceIn(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// Our offer as an offerer with the "balanced" bundle policy writes it: each section with its
// own ICE credentials, fingerprint, port and candidates; the data section tagged (first in the
// group), with a weaker fingerprint line before the real one, and, for an older data channel
// stack, in the DTLS/SCTP + sctpmap form.
std::string perSectionOffer(std::string sdp, std::string_view setup, bool legacySctp) {
  const std::size_t data = sdp.find("m=application");
  std::string video = sdp.substr(0, data);
  std::string app = sdp.substr(data);
  replaceIn(video, "a=group:BUNDLE 0 1", "a=group:BUNDLE 1 0");
  replaceIn(video, "m=video 9 ", "m=video 50000 ");
  // The video section's own transport: credentials, a fingerprint and a candidate of a
  // transport the group leaves unused.
  const std::size_t ufrag = video.find("a=ice-ufrag:");
  video.replace(ufrag, video.find("\r\n", ufrag) - ufrag, "a=ice-ufrag:vOwn");
  const std::size_t pwd = video.find("a=ice-pwd:");
  video.replace(pwd, video.find("\r\n", pwd) - pwd, "a=ice-pwd:videosectionsownpassword");
  const std::size_t fp = video.find("a=fingerprint:");
  video.replace(fp, video.find("\r\n", fp) - fp,
                "a=fingerprint:sha-256 "
                "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:"
                "AA:BB:CC:DD:EE:FF\r\na=candidate:1 1 udp 2122260223 127.0.0.1 9 typ host");
  if (legacySctp) {
    replaceIn(app, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
              "m=application 9 DTLS/SCTP 5000");
    replaceIn(app, "a=sctp-port:5000", "a=sctpmap:5000 webrtc-datachannel 1024");
  }
  replaceIn(app, "a=fingerprint:",
            "a=fingerprint:sha-1 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33\r\n"
            "a=fingerprint:");
  std::string out = video + app;
  replaceIn(out, "a=setup:actpass", std::string("a=setup:") + std::string(setup));
  return out;
}

struct ShapeParam {
  const char* name;
  const char* setup;
  bool legacySctp;
};

void PrintTo(const ShapeParam& p, std::ostream* os) {
  *os << p.name;
}

class OfferShapeLink : public OffererLink, public ::testing::WithParamInterface<ShapeParam> {};

// The answerer takes the tagged data section's transport, ignores the video section's, answers
// the older SCTP form in kind, checks the strongest fingerprint, and takes the DTLS role the
// offer leaves it: the offerer's channel opens and carries text both ways.
TEST_P(OfferShapeLink, PerSectionTransportsOpenAChannel) {
  Tampering shape;
  shape.receiveVideo = true;
  shape.candidateMid = "1";
  shape.rewriteOffer = [param = GetParam()](std::string sdp) {
    return perSectionOffer(std::move(sdp), param.setup, param.legacySctp);
  };
  ASSERT_NO_FATAL_FAILURE(connect(shape));
  ASSERT_NO_FATAL_FAILURE(openControl());
  // The offerer's DTLS role is the one its setup line did not leave the answerer.
  const bool offererIsClient = std::string_view(GetParam().setup) == "active";
  EXPECT_EQ(channel_->id() % 2, offererIsClient ? 0 : 1);
  std::shared_ptr<DataChannel> accepted;
  {
    std::lock_guard lock(ev_.mu);
    accepted = ev_.accepted;
  }
  ASSERT_TRUE(channel_->sendText("from the offerer").ok());
  ASSERT_TRUE(accepted->sendText("from the answerer").ok());
  ASSERT_TRUE(ev_.waitFor([&] { return !ev_.atAnswerer.empty() && !ev_.atOfferer.empty(); }));
  std::lock_guard lock(ev_.mu);
  EXPECT_EQ(ev_.atAnswerer[0].text(), "from the offerer");
  EXPECT_EQ(ev_.atOfferer[0].text(), "from the answerer");
}

INSTANTIATE_TEST_SUITE_P(Setup, OfferShapeLink,
                         ::testing::Values(ShapeParam{"ActpassOlderSctp", "actpass", true},
                                           ShapeParam{"ActiveOlderSctp", "active", true},
                                           ShapeParam{"ActpassSctpPort", "actpass", false},
                                           ShapeParam{"ActiveSctpPort", "active", false}),
                         [](const ::testing::TestParamInfo<ShapeParam>& p) {
                           return std::string(p.param.name);
                         });

TEST(Offer, DataAndReceiveOnlyVideoSectionsBundled) {
  OfferParams params{"ufrag", "pwd0123456789012345678901", "sha-256 AB:CD", 262144, true};
  Offer offer = createOffer(params);
  auto sd = parseSdp(offer.sdp);
  ASSERT_TRUE(sd.ok()) << sd.error().message;
  ASSERT_EQ(sd->media.size(), 2u);
  EXPECT_EQ(sd->bundleMids(), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(offer.bundleMid, "0");
  EXPECT_EQ(offer.dataMid, "1");
  const SdpMedia& video = sd->media[0];
  EXPECT_EQ(video.type, "video");
  EXPECT_TRUE(video.hasAttribute("recvonly"));
  EXPECT_TRUE(video.hasAttribute("rtcp-mux"));
  auto h264 = video.codec(102);
  ASSERT_TRUE(h264);
  EXPECT_EQ(h264->name, "H264");
  EXPECT_NE(h264->fmtp.find("packetization-mode=1"), std::string::npos);
  EXPECT_NE(h264->fmtp.find("profile-level-id=42e01f"), std::string::npos);
  ASSERT_TRUE(video.codec(96));
  EXPECT_EQ(video.codec(96)->name, "VP8");
  for (const SdpMedia& m : sd->media) {
    EXPECT_EQ(m.attribute("setup"), "actpass");
    EXPECT_EQ(m.attribute("fingerprint"), "sha-256 AB:CD");
    EXPECT_EQ(m.attribute("ice-ufrag"), "ufrag");
  }
  EXPECT_EQ(sd->media[1].attribute("max-message-size"), "262144");

  params.receiveVideo = false;
  Offer dataOnly = createOffer(params);
  auto sd2 = parseSdp(dataOnly.sdp);
  ASSERT_TRUE(sd2.ok());
  ASSERT_EQ(sd2->media.size(), 1u);
  EXPECT_EQ(dataOnly.bundleMid, "0");
  EXPECT_EQ(dataOnly.dataMid, "0");
}

TEST(Offer, ReadsTheAnswerAndRefusesOnesThatDoNotFit) {
  Offer offer = createOffer({"u", "p", "sha-256 AB", 262144, true});
  const std::string head = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  auto section = [](std::string m, std::string mid, std::string setup, std::string extra = "") {
    return m + "\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:au\r\na=ice-pwd:apwd\r\n" +
           "a=fingerprint:sha-256 cd:ef\r\n" + (setup.empty() ? "" : "a=setup:" + setup + "\r\n") +
           "a=mid:" + mid + "\r\n" + extra;
  };
  const std::string video = "m=video 9 UDP/TLS/RTP/SAVPF 102";
  const std::string data = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel";
  const std::string maxSize = "a=max-message-size:100000\r\n";

  auto good =
      parseSdp(head + section(video, "0", "active") + section(data, "1", "active", maxSize));
  ASSERT_TRUE(good.ok());
  auto read = readAnswer(*good, offer);
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_TRUE(read->weAreDtlsServer);
  EXPECT_EQ(read->transport.iceUfrag, "au");
  EXPECT_EQ(read->transport.fingerprint, "CD:EF");
  EXPECT_TRUE(read->transport.hasData);
  EXPECT_EQ(read->transport.sctpMaxMessageSize, 100000u);
  EXPECT_EQ(read->transport.bundleMid, "0");

  // Video refused: the data section carries the transport.
  auto noVideo = parseSdp(head + "m=video 0 UDP/TLS/RTP/SAVPF 102\r\na=mid:0\r\n" +
                          section(data, "1", "passive"));
  ASSERT_TRUE(noVideo.ok());
  auto readNoVideo = readAnswer(*noVideo, offer);
  ASSERT_TRUE(readNoVideo.ok()) << readNoVideo.error().message;
  EXPECT_FALSE(readNoVideo->weAreDtlsServer);
  EXPECT_EQ(readNoVideo->transport.bundleIndex, 1);

  struct Bad {
    const char* why;
    std::string sdp;
  };
  const Bad bad[] = {
      {"setup actpass", head + section(video, "0", "actpass") + section(data, "1", "actpass")},
      {"no setup", head + section(video, "0", "") + section(data, "1", "")},
      {"mixed roles", head + section(video, "0", "active") + section(data, "1", "passive")},
      {"one section only", head + section(video, "0", "active")},
      {"sections swapped", head + section(data, "0", "active") + section(video, "1", "active")},
      {"other mid", head + section(video, "7", "active") + section(data, "1", "active")},
      {"everything refused",
       head + "m=video 0 UDP/TLS/RTP/SAVPF 102\r\nm=application 0 UDP/DTLS/SCTP x\r\n"},
  };
  for (const Bad& b : bad) {
    auto sd = parseSdp(b.sdp);
    ASSERT_TRUE(sd.ok()) << b.why;
    EXPECT_FALSE(readAnswer(*sd, offer).ok()) << b.why;
  }
}

}  // namespace
}  // namespace kelto::rtc
