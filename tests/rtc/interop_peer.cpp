// The remote-support side of the browser interop test: a peer built on our stack that answers
// the viewer's offer, echoes every data-channel message and reports what happens, one JSON
// line per event on standard output. Commands arrive as JSON lines on standard input (the test
// harness relays them from the viewer's WebSocket):
//   {"type":"offer","sdp":...}  {"type":"candidate","candidate":{...}}
//   {"type":"close-channel"}    {"type":"close"}
// Options: --tamper-fingerprint (apply the offer with a changed fingerprint), --relay (relay-
// only policy), --ice-server URL USER PASS, --any-address (gather on every interface).
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "rtc/transport/peer_connection.h"
#include "tests/rtc/peer_events.h"
#include "tests/rtc/signalling_loop.h"

using namespace kelto;
using namespace kelto::rtc;

namespace {

using kelto::testing::emit;
using kelto::testing::event;
using kelto::testing::Next;
using kelto::testing::runSignalling;
using kelto::testing::SignallingOptions;

std::map<std::string, std::string> threadNames() {
  std::map<std::string, std::string> out;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string name;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::getline(comm, name);
    out[e->d_name] = name;
  }
  closedir(d);
  return out;
}

std::map<std::string, std::string> fdTargets() {
  std::map<std::string, std::string> out;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return out;
  int self = dirfd(d);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == self) continue;
    char buf[256] = {};
    ssize_t n = readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), buf, sizeof buf - 1);
    out[e->d_name] = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "?";
  }
  closedir(d);
  return out;
}

std::uint32_t fnv1a(std::span<const std::byte> data) {
  std::uint32_t h = 2166136261u;
  for (std::byte b : data) {
    h ^= std::to_integer<std::uint32_t>(b);
    h *= 16777619u;
  }
  return h;
}

std::string tamperFingerprint(std::string sdp) {
  // Change one hex digit of every fingerprint line.
  std::size_t at = 0;
  while ((at = sdp.find("a=fingerprint:", at)) != std::string::npos) {
    std::size_t digit = sdp.find(' ', at) + 1;
    sdp[digit] = sdp[digit] == 'A' ? 'B' : 'A';
    at = digit;
  }
  return sdp;
}

// Answers the video section with VP8 as our sender: enough to prove the SRTP keys and the
// media seam against the browser without the media part of the stack.
class Vp8Answerer : public VideoAnswerer {
 public:
  std::optional<VideoSectionAnswer> answerVideo(const SdpMedia& offered) override {
    for (const auto& f : offered.formats) {
      auto c = offered.codec(std::atoi(f.c_str()));
      if (!c || c->name != "VP8" || c->clockRate != 90000) continue;
      c->feedback = {"nack", "nack pli", "ccm fir", "goog-remb"};
      c->fmtp.clear();
      payloadType = c->payloadType;
      VideoSectionAnswer a;
      a.codecs.push_back(*c);
      a.msid = "screen video";
      a.ssrc = kSsrc;
      a.cname = "kelto";
      return a;
    }
    return std::nullopt;
  }
  static constexpr std::uint32_t kSsrc = 0x4b454c54;
  std::atomic<int> payloadType{-1};
};

// One RTP packet per frame carrying a VP8 descriptor and filler.
std::vector<std::byte> rtpPacket(int payloadType, std::uint16_t seq, std::uint32_t ts) {
  std::vector<std::byte> p(12 + 1 + 200, std::byte{0x5a});
  p[0] = std::byte{0x80};
  p[1] = std::byte(0x80 | payloadType);  // marker: the frame's last packet
  p[2] = std::byte(seq >> 8);
  p[3] = std::byte(seq & 0xff);
  for (int i = 0; i < 4; ++i) {
    p[4 + i] = std::byte((ts >> (24 - 8 * i)) & 0xff);
    p[8 + i] = std::byte((Vp8Answerer::kSsrc >> (24 - 8 * i)) & 0xff);
  }
  p[12] = std::byte{0x10};  // VP8 payload descriptor: start of a partition
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  bool tamper = false;
  std::shared_ptr<Vp8Answerer> video;
  PeerConnectionConfig config;
  config.localAddresses = {"127.0.0.1"};
  config.loopbackOnly = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--tamper-fingerprint") {
      tamper = true;
    } else if (a == "--video") {
      video = std::make_shared<Vp8Answerer>();
      config.videoAnswerer = video;
    } else if (a == "--srtp-gcm") {
      config.srtpProfiles = {SrtpProfile::AeadAes128Gcm};
    } else if (a == "--srtp-cm") {
      config.srtpProfiles = {SrtpProfile::Aes128CmSha1_80};
    } else if (a == "--relay") {
      config.iceTransportPolicy = IceTransportPolicy::Relay;
    } else if (a == "--ice-server" && i + 3 < argc) {
      config.iceServers.push_back(IceServer{{argv[i + 1]}, argv[i + 2], argv[i + 3]});
      i += 3;
    }
  }
  // GLib creates process-wide singletons on first use (its default main context and its
  // worker thread "gmain" with their wake-up fds) that live until exit. A first connection,
  // created and closed at once, brings them up so that the count below measures only what a
  // connection leaves behind.
  {
    auto warmUp = PeerConnection::create(config);
    if (!warmUp) {
      event("error", {{"message", warmUp.error().message}});
      return 1;
    }
  }
  const auto baseThreads = threadNames();
  const auto baseFds = fdTargets();

  std::mutex channelsMu;
  std::vector<std::shared_ptr<DataChannel>> channels;
  std::atomic<int> rtcpPackets{0};
  // A fresh connection with the test's hooks.
  auto makePc = [&]() -> std::unique_ptr<PeerConnection> {
    auto created = PeerConnection::create(config);
    if (!created) {
      event("error", {{"message", created.error().message}});
      return nullptr;
    }
    std::unique_ptr<PeerConnection> pc = std::move(*created);
    pc->onLocalCandidate([](const CandidateInit& c) {
      emit(R"({"type":"candidate","candidate":)" + candidateInitJson(c) + "}");
    });
    pc->onMedia([&](std::span<const std::byte> packet, bool rtcp) {
      if (rtcp && rtcpPackets.fetch_add(1) == 0) {
        event("rtcp", {{"bytes", packet.size()}, {"type", std::to_integer<int>(packet[1])}});
      }
    });
    pc->onGatheringComplete([] { event("gathering-complete"); });
    pc->onConnectionState([](PeerConnectionState s) { event("state", {{"state", toString(s)}}); });
    pc->onDataChannel([&](std::shared_ptr<DataChannel> dc) {
      std::weak_ptr<DataChannel> weak = dc;
      dc->onMessage([weak](const DataChannelMessage& m) {
        event("message", {{"binary", m.binary}, {"size", m.data.size()}, {"hash", fnv1a(m.data)}});
        auto channel = weak.lock();
        if (!channel) return;
        Status s = m.binary ? channel->sendBinary(m.data) : channel->sendText(m.text());
        if (!s) event("send-error", {{"message", s.error().message}});
      });
      dc->onClose([label = dc->label()] { event("channel-closed", {{"label", label}}); });
      dc->onOpen([label = dc->label()] { event("channel-open", {{"label", label}}); });
      event("channel", {{"label", dc->label()},
                        {"maxMessageSize", dc->maxMessageSize()},
                        {"reliability", static_cast<int>(dc->parameters().reliability)},
                        {"reliabilityParameter", dc->parameters().reliabilityParameter},
                        {"protocol", dc->protocol()},
                        {"id", dc->id()},
                        {"ordered", dc->ordered()}});
      std::lock_guard lock(channelsMu);
      channels.push_back(std::move(dc));
    });
    return pc;
  };
  std::unique_ptr<PeerConnection> pc = makePc();
  if (!pc) return 1;

  SignallingOptions signalling;
  if (tamper) signalling.editOffer = tamperFingerprint;
  signalling.reportCandidateErrors = true;
  const bool ok = runSignalling(pc, signalling, [&](const std::string& type, const json::Doc& doc) {
    if (type == "send-rtp" && video) {
      std::int64_t count = 0;
      json::ObjectReader(doc).get("count", count);
      int sent = 0;
      for (std::int64_t i = 0; i < count; ++i) {
        auto packet = rtpPacket(video->payloadType, static_cast<std::uint16_t>(1000 + i),
                                static_cast<std::uint32_t>(90000 + 3000 * i));
        if (pc->sendMedia(std::move(packet), false)) ++sent;
      }
      event("rtp-sent", {{"count", sent}});
    } else if (type == "send-oversize") {
      std::vector<std::shared_ptr<DataChannel>> copy;
      {
        std::lock_guard lock(channelsMu);
        copy = channels;
      }
      for (auto& c : copy) {
        std::vector<std::byte> big(c->maxMessageSize() + 1);
        Status s = c->sendBinary(big);
        event("oversize",
              {{"label", c->label()}, {"error", s.ok() ? std::string() : s.error().message}});
      }
    } else if (type == "renew") {
      // The next offer goes to a new connection, as a new offer of a session does.
      pc->close();
      {
        std::lock_guard lock(channelsMu);
        channels.clear();
      }
      pc = makePc();
      if (!pc) return Next::kFail;
      event("renewed");
    } else if (type == "close-channel") {
      std::vector<std::shared_ptr<DataChannel>> copy;
      {
        std::lock_guard lock(channelsMu);
        copy = channels;
      }
      for (auto& c : copy)
        c->close();
    }
    return Next::kGoOn;
  });
  if (!ok) return 1;
  pc->close();
  {
    std::lock_guard lock(channelsMu);
    channels.clear();
  }
  pc.reset();
  // Threads started since the beginning that are still running, by name.
  std::vector<std::string> left;
  for (const auto& [tid, name] : threadNames()) {
    if (!baseThreads.contains(tid)) left.push_back(name);
  }
  std::vector<std::string> fdsLeft;
  for (const auto& [fd, target] : fdTargets()) {
    if (!baseFds.contains(fd)) fdsLeft.push_back(target);
  }
  event("closed", {{"threads", left}, {"fds", fdsLeft}});
  return 0;
}
