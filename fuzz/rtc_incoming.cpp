// What the viewer sends on a screen connection, from the datagram on: the demultiplexing by first
// byte, SRTP/SRTCP unprotection, and the unprotected RTP and RTCP through the interceptor chain
// a screen connection builds (screen pacer, NACK responder and generator, receiver and sender
// reports, transport-wide feedback) to the encoder feedback controller, with the screen track
// bound and sending. The chain's timers, the pacer and the reports run on manual clocks; the
// pacer never sleeps.
//
// Input: records of one tag byte, a two-byte big-endian length and the bytes (fuzz_input.h):
//   R  a datagram as it comes off the transport (unprotected with our keys, so a forged one
//      is dropped)
//   P  a plain RTP or RTCP packet the viewer protects with the session's keys and sends
//   M  a packet as unprotection hands it up (straight to the chain)
//   T  time passes: 1 + 4 * (first byte) ms, and the due timers run
//   F  the screen track sends a sample of these bytes (33 ms long)
//   G  the encoder restarts (the media generation rises)
// The track sends one sample (sequence numbers 1000 on, SSRC 0x5c4ee75c) before the first record.
//
// Nothing crashes, hangs or leaks; what the chain sends (retransmissions, reports, NACKs,
// transport-wide feedback) parses again; and a packet the viewer protected unprotects to
// exactly its plain bytes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "fuzz/fuzz_input.h"
#include "rtc/media/incoming_media.h"
#include "rtc/media/media_loop.h"
#include "rtc/media/media_peer_connection.h"
#include "rtc/media/screen_pacing.h"
#include "rtc/rtp/rtcp.h"
#include "rtc/rtp/rtp_packet.h"
#include "rtc/transport/dtls_srtp_transport.h"
#include "rtc/transport/srtp_session.h"
#include "video/encoder_feedback.h"

namespace {

using namespace kelto;
using namespace kelto::rtc;

constexpr std::uint32_t kSsrc = 0x5c4ee75c;
constexpr std::uint8_t kPayloadType = 96;
constexpr std::uint16_t kFirstSequence = 1000;
constexpr int kConfiguredKbps = 8000;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "rtc_incoming: %s\n", what);
  std::abort();
}

// The network side of the chain: every RTP packet it sends must parse again.
class CheckedRtpWriter final : public RtpWriter {
 public:
  Result<std::size_t> write(const RtpHeader& h, const RtpPayload& p, RtpAttributes&) override {
    const auto packet = marshalRtp(h, p);
    auto parsed = parseRtp(packet);
    if (!parsed || parsed->header.ssrc != h.ssrc ||
        parsed->header.sequenceNumber != h.sequenceNumber) {
      fail("an RTP packet we send does not parse");
    }
    return packet.size();
  }
};

class CheckedRtcpWriter final : public RtcpWriter {
 public:
  Status write(std::vector<std::byte> compound) override {
    std::size_t skipped = 0;
    if (!parseRtcp(compound, &skipped) || skipped != 0) {
      fail("an RTCP packet we send does not parse");
    }
    return {};
  }
};

class CountingEncoder final : public video::EncoderFeedback {
 public:
  Status ForceKeyframe() override {
    ++keyframes;
    return {};
  }
  Status SetBitrate(int kbps) override {
    if (kbps <= 0 || kbps > kConfiguredKbps) fail("a bitrate outside 1..configured");
    return {};
  }
  int keyframes = 0;
};

// The end of the chain's RTCP path: each batch, as the sender's reader gets it, goes to the
// feedback controller.
class FeedbackSink final : public RtcpReader {
 public:
  FeedbackSink(video::EncoderFeedbackController& controller, CountingEncoder& encoder,
               const std::chrono::system_clock::time_point& now)
      : controller_(controller), encoder_(encoder), now_(now) {}
  void read(std::span<const std::byte>, std::span<const RtcpMessage> packets) override {
    std::vector<media::RtcpPacket> batch;
    batch.reserve(packets.size());
    for (const auto& m : packets)
      batch.push_back(toFeedback(m));
    controller_.Handle(batch, &encoder_, now_);
  }

 private:
  video::EncoderFeedbackController& controller_;
  CountingEncoder& encoder_;
  const std::chrono::system_clock::time_point& now_;
};

std::unique_ptr<SrtpSession> session(SrtpProfile profile, bool dtlsClient) {
  std::vector<std::uint8_t> material(SrtpSession::keyingMaterialSize(profile));
  for (std::size_t i = 0; i < material.size(); ++i)
    material[i] = static_cast<std::uint8_t>(i * 7 + 1);
  auto s = SrtpSession::create(profile, material, dtlsClient);
  if (!s) fail("cannot make an srtp session");
  return std::move(*s);
}

// libsrtp's NSS back end loads NSS's token libraries (softokn, freebl, sqlite) with its first
// cipher context and unloads them with its last. One session kept for the process keeps them
// loaded, so that each input's sessions do not load and unload them again; each input still
// gets sessions of its own, with fresh replay state.
void keepSrtpLoaded() {
  static const std::unique_ptr<SrtpSession> kept = session(SrtpProfile::AeadAes128Gcm, false);
}

struct Connection {
  ManualClock clock;
  MediaTimers timers{clock};
  std::chrono::system_clock::time_point wall{std::chrono::hours(24 * 365 * 50)};
  // The pacer's wall clock: read and moved by its runner's thread, moved by elapse() too.
  std::atomic<std::int64_t> pacerNs{std::chrono::nanoseconds(wall.time_since_epoch()).count()};
  std::atomic<std::uint64_t> generation{0};
  video::EncoderFeedbackController controller{kConfiguredKbps, kSsrc};
  CountingEncoder encoder;
  std::unique_ptr<SrtpSession> ours = session(SrtpProfile::AeadAes128Gcm, false);
  std::unique_ptr<SrtpSession> viewer = session(SrtpProfile::AeadAes128Gcm, true);
  ScreenMediaSetup setup;
  std::unique_ptr<IncomingMedia> incoming;
  StreamInfo local;
  std::shared_ptr<LocalSampleTrack> track;

  Connection() {
    auto pacer = std::make_shared<screenPacingFactory>(
        kConfiguredKbps, [] { return std::int64_t{kConfiguredKbps}; },
        [this] { return generation.load(); },
        [this] {
          return std::chrono::system_clock::time_point(
              std::chrono::duration_cast<std::chrono::system_clock::duration>(
                  std::chrono::nanoseconds(pacerNs.load())));
        },
        [this](const Context&, std::chrono::nanoseconds d) {
          pacerNs += d.count();
          return Status{};
        });
    auto made = newScreenMediaSetup(pacer, {}, [this] { return wall; });
    if (!made) fail("cannot build the screen chain");
    setup = std::move(*made);
    setup.chain->useScheduler(timers);
    (void)setup.chain->bindRTCPWriter(std::make_shared<CheckedRtcpWriter>());

    // The stream as a browser's offer negotiates it (the extension ids Chromium uses).
    const std::vector<RtpHeaderExtensionParameter> extensions = {
        {kAbsSendTimeUri, 2}, {kTransportCcUri, 4}, {kSdesMidUri, 9}};
    std::vector<std::string> feedback;
    for (const auto& c : setup.engine->videoCodecs()) {
      if (c.capability.mimeType == "video/VP8") feedback = c.capability.rtcpFeedback;
    }
    incoming = std::make_unique<IncomingMedia>(
        *setup.chain,
        setup.chain->bindRTCPReader(std::make_shared<FeedbackSink>(controller, encoder, wall)),
        [extensions, feedback](StreamInfo& info) {
          info.headerExtensions = extensions;
          info.rtcpFeedback = feedback;
        });

    local.id = "video";
    local.ssrc = kSsrc;
    local.payloadType = kPayloadType;
    local.mimeType = "video/VP8";
    local.clockRate = 90000;
    local.headerExtensions = extensions;
    local.rtcpFeedback = feedback;
    auto madeTrack = newLocalSampleTrack({"video/VP8", 90000, 0, "", {}}, "video", "screen");
    if (!madeTrack) fail("cannot make the screen track");
    track = std::move(*madeTrack);
    track->bind(kSsrc, kPayloadType,
                setup.chain->bindLocalStream(&local, std::make_shared<CheckedRtpWriter>()),
                kFirstSequence, 90000);
  }

  ~Connection() {
    setup.chain->unbindLocalStream(local);
    track->unbind();
    (void)setup.chain->close();
  }

  void send(std::span<const std::byte> bytes) {
    media::MediaSample sample;
    sample.data = media::ByteBuffer(bytes.size());
    if (!bytes.empty()) std::memcpy(sample.data.data(), bytes.data(), bytes.size());
    sample.duration = std::chrono::milliseconds(33);
    controller.ObserveSentFrame(static_cast<int>(bytes.size()), wall);
    (void)track->WriteSample(std::move(sample));
  }

  // A datagram off the transport, demultiplexed and unprotected as the connection does.
  void datagram(std::span<const std::byte> bytes, std::span<const std::byte> plain = {}) {
    if (classifyDatagram(bytes) != DatagramKind::Media) return;
    std::vector<std::byte> scratch(bytes.begin(), bytes.end());
    auto unprotected = ours->unprotect(scratch);
    if (!unprotected) return;
    const std::span<const std::byte> out(scratch.data(), unprotected->size);
    if (!plain.empty() && !std::equal(out.begin(), out.end(), plain.begin(), plain.end())) {
      fail("a packet the viewer protected unprotects to other bytes");
    }
    incoming->receive(out, unprotected->rtcp);
  }

  void fromViewer(std::span<const std::byte> plain) {
    std::vector<std::byte> packet(plain.begin(), plain.end());
    const bool rtcp = SrtpSession::isRtcp(packet);
    if (!(rtcp ? viewer->protectRtcp(packet) : viewer->protectRtp(packet))) return;
    datagram(packet, plain);
  }

  void elapse(std::chrono::milliseconds d) {
    clock.advance(d);
    wall += d;
    pacerNs += std::chrono::nanoseconds(d).count();
    (void)timers.runDue();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 20) return 0;
  keepSrtpLoaded();
  Connection c;
  std::vector<std::byte> first(3000);
  for (std::size_t i = 0; i < first.size(); ++i)
    first[i] = std::byte(i & 0xff);
  c.send(first);

  fuzz::RecordReader records(data, size);
  while (auto r = records.next()) {
    switch (r->tag) {
      case 'R':
        c.datagram(r->bytes);
        break;
      case 'P':
        c.fromViewer(r->bytes);
        break;
      case 'M':
        c.incoming->receive(r->bytes, SrtpSession::isRtcp(r->bytes));
        break;
      case 'T':
        c.elapse(std::chrono::milliseconds(
            1 + 4 * (r->bytes.empty() ? 25 : std::to_integer<int>(r->bytes[0]))));
        break;
      case 'F':
        c.send(r->bytes);
        break;
      case 'G':
        ++c.generation;
        break;
      default:
        break;
    }
  }
  return 0;
}
