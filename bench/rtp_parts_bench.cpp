// The pieces of the screen video sending path one at a time: the packetizers, the screen
// pacer's per-packet bookkeeping, SRTP protection of one packet, and the RTCP parser on the
// compound packets a browser sends back. Beside them, the limit for the protection: OpenSSL's
// AES-128-GCM and AES-128-CTR + HMAC-SHA1 over the same bytes, packet by packet, which is the
// work an SRTP implementation cannot avoid.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "rtc/media/nack.h"
#include "rtc/media/screen_pacing.h"
#include "rtc/rtp/rtcp.h"
#include "rtc/rtp/rtp_packetizer.h"
#include "rtc/transport/srtp_session.h"

using namespace kelto;
using namespace kelto::rtc;

namespace {

constexpr std::size_t kMaxPayload = 1180;   // what the sample track hands the packetizer
constexpr std::size_t kRtpHeader = 12 + 8;  // fixed header and the abs-send-time extension

std::vector<std::byte> randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::byte> b(n);
  for (auto& x : b)
    x = static_cast<std::byte>(rng() | 1);  // no zero bytes, so no false start codes
  return b;
}

// One access unit: SPS, PPS and an IDR slice of the given total size. The slice holds zero
// bytes as coded data does (one in 32; x264's output of the stream benchmark has one in 20 to
// 90), with an emulation prevention byte after each pair of zeros, so no false start codes.
std::vector<std::byte> h264AccessUnit(std::size_t size) {
  auto f = randomBytes(size, 7);
  for (std::size_t i = 0; i < f.size(); ++i) {
    if ((std::to_integer<unsigned>(f[i]) & 0x3e) == 0) f[i] = std::byte{0};
    if (i >= 2 && f[i - 2] == std::byte{0} && f[i - 1] == std::byte{0} &&
        std::to_integer<unsigned>(f[i]) <= 3) {
      f[i] = std::byte{3};
    }
  }
  const std::uint8_t head[] = {0, 0,    0,    1,    0x67, 0x42, 0xc0, 0x1f, 0, 0,   0,
                               1, 0x68, 0xce, 0x3c, 0x80, 0,    0,    0,    1, 0x65};
  std::memcpy(f.data(), head, sizeof head);
  return f;
}

void packetizeLoop(benchmark::State& state, Packetizer& p, const std::vector<std::byte>& frame) {
  std::size_t packets = 0;
  const PayloadSink sink = [&packets](const RtpPayload& payload, bool) -> Status {
    benchmark::DoNotOptimize(payload.body.data());
    ++packets;
    return {};
  };
  for (auto _ : state) {
    if (!p.packetize(frame, kMaxPayload, sink)) {
      state.SkipWithError("packetize failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
  state.counters["ns_per_packet"] = benchmark::Counter(
      static_cast<double>(packets), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Vp8Packetizer(benchmark::State& state) {
  Vp8Packetizer p;
  packetizeLoop(state, p, randomBytes(static_cast<std::size_t>(state.range(0)), 3));
}
BENCHMARK(BM_Vp8Packetizer)->Arg(68 << 10)->Arg(300 << 10);

void BM_H264Packetizer(benchmark::State& state) {
  H264Packetizer p;
  packetizeLoop(state, p, h264AccessUnit(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_H264Packetizer)->Arg(68 << 10)->Arg(300 << 10);

// The pacer's work per packet when the bucket always has room: the permit, the frame
// generation ring, the header copy with abs-send-time and the token arithmetic. Its clock
// moves 10 us per packet, which at 1 Gbit/s refills more than a packet's cost.
class CountingWriter final : public RtpWriter {
 public:
  Result<std::size_t> write(const RtpHeader& h, const RtpPayload& p, RtpAttributes&) override {
    benchmark::DoNotOptimize(h.extensions[0].data[0]);
    ++packets;
    return p.size();
  }
  std::size_t packets = 0;
};

void BM_ScreenPacerPerPacket(benchmark::State& state) {
  auto now = std::make_shared<std::chrono::system_clock::time_point>(std::chrono::seconds(1));
  screenPacingFactory factory(
      kScreenMaxKbps, [] { return std::int64_t{0}; }, [] { return std::uint64_t{0}; },
      [now] { return *now; },
      [now](const Context&, std::chrono::nanoseconds d) -> Status {
        *now += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
        return {};
      });
  auto interceptor = factory.newInterceptor("").value();
  StreamInfo info;
  info.ssrc = 1;
  info.mimeType = "video/VP8";
  info.clockRate = 90000;
  info.headerExtensions = {{kAbsSendTimeUri, 2}};
  auto sink = std::make_shared<CountingWriter>();
  auto writer = interceptor->bindLocalStream(&info, sink);
  const auto body = randomBytes(kMaxPayload, 5);
  const RtpPayload payload{{}, body};
  RtpHeader h;
  h.payloadType = 96;
  h.ssrc = 1;
  RtpAttributes attributes;
  std::uint32_t n = 0;
  for (auto _ : state) {
    h.sequenceNumber = static_cast<std::uint16_t>(n);
    h.timestamp = (n / 50) * 3000;  // a new frame every 50 packets
    h.marker = n % 50 == 49;
    ++n;
    *now += std::chrono::microseconds(10);
    if (!writer->write(h, payload, attributes)) {
      state.SkipWithError("pacer refused a packet");
      return;
    }
  }
  if (sink->packets != static_cast<std::size_t>(state.iterations()))
    state.SkipWithError("packets went missing");
}
BENCHMARK(BM_ScreenPacerPerPacket);

// One marshalled RTP packet of the screen stream: header with abs-send-time and a full payload.
std::vector<std::byte> rtpPacket(std::size_t payloadSize) {
  RtpHeader h;
  h.payloadType = 96;
  h.ssrc = 0x11223344;
  h.sequenceNumber = 1000;
  h.timestamp = 90000;
  static constexpr std::array<std::byte, 3> kAbs{std::byte{1}, std::byte{2}, std::byte{3}};
  (void)h.setExtension(2, kAbs);
  const auto body = randomBytes(payloadSize, 9);
  return marshalRtp(h, RtpPayload{{}, body});
}

// libsrtp's protect of one packet per iteration, sequence numbers advancing.
void srtpProtect(benchmark::State& state, SrtpProfile profile) {
  std::vector<std::uint8_t> material(SrtpSession::keyingMaterialSize(profile), 0x5a);
  auto session = SrtpSession::create(profile, material, true).value();
  const auto plain = rtpPacket(kMaxPayload);
  std::vector<std::byte> packet;
  packet.reserve(plain.size() + 32);
  std::uint16_t seq = 1000;
  for (auto _ : state) {
    packet.assign(plain.begin(), plain.end());
    packet[2] = static_cast<std::byte>(seq >> 8);
    packet[3] = static_cast<std::byte>(seq & 0xff);
    ++seq;
    if (!session->protectRtp(packet)) {
      state.SkipWithError("protect failed");
      return;
    }
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}

void BM_SrtpProtectGcm(benchmark::State& s) {
  srtpProtect(s, SrtpProfile::AeadAes128Gcm);
}
void BM_SrtpProtectCmSha1(benchmark::State& s) {
  srtpProtect(s, SrtpProfile::Aes128CmSha1_80);
}
BENCHMARK(BM_SrtpProtectGcm);
BENCHMARK(BM_SrtpProtectCmSha1);

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// The encryption an SRTP sender must do for one packet, with OpenSSL straight: AES-128-GCM with
// the header as additional data and a 16-byte tag, or AES-128 in counter mode over the payload
// plus HMAC-SHA1 over header, payload and roll-over counter, truncated to 80 bits.
class EvpProtector {
 public:
  explicit EvpProtector(bool gcm) : gcm_(gcm), cipher_(EVP_CIPHER_CTX_new()) {
    const std::array<unsigned char, 16> key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    ok_ = cipher_ != nullptr &&
          EVP_EncryptInit_ex(cipher_.get(), gcm ? EVP_aes_128_gcm() : EVP_aes_128_ctr(), nullptr,
                             key.data(), nullptr) == 1;
    if (gcm) {
      ok_ = ok_ && EVP_CIPHER_CTX_ctrl(cipher_.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1;
      return;
    }
    mac_.reset(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (mac_) macCtx_.reset(EVP_MAC_CTX_new(mac_.get()));
    char digest[] = "SHA1";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_END};
    const std::array<unsigned char, 20> authKey{7};
    ok_ = ok_ && macCtx_ && EVP_MAC_init(macCtx_.get(), authKey.data(), authKey.size(), params);
  }

  bool ok() const { return ok_; }

  // Protects one packet in place (header of headerSize bytes, then the payload); the tag is
  // appended.
  bool protect(std::vector<std::byte>& packet, std::size_t headerSize, std::uint32_t index) {
    auto* p = reinterpret_cast<unsigned char*>(packet.data());
    const int payload = static_cast<int>(packet.size() - headerSize);
    std::array<unsigned char, 16> iv{};
    std::memcpy(iv.data() + 8, &index, sizeof index);
    int len = 0;
    if (gcm_) {
      std::array<unsigned char, 16> tag{};
      if (EVP_EncryptInit_ex(cipher_.get(), nullptr, nullptr, nullptr, iv.data()) != 1 ||
          EVP_EncryptUpdate(cipher_.get(), nullptr, &len, p, static_cast<int>(headerSize)) != 1 ||
          EVP_EncryptUpdate(cipher_.get(), p + headerSize, &len, p + headerSize, payload) != 1 ||
          EVP_EncryptFinal_ex(cipher_.get(), p + headerSize + len, &len) != 1 ||
          EVP_CIPHER_CTX_ctrl(cipher_.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data()) != 1) {
        return false;
      }
      const auto* t = reinterpret_cast<const std::byte*>(tag.data());
      packet.insert(packet.end(), t, t + tag.size());
      return true;
    }
    std::array<unsigned char, 20> mac{};
    std::size_t macLen = 0;
    const std::uint32_t roc = 0;
    if (EVP_EncryptInit_ex(cipher_.get(), nullptr, nullptr, nullptr, iv.data()) != 1 ||
        EVP_EncryptUpdate(cipher_.get(), p + headerSize, &len, p + headerSize, payload) != 1 ||
        EVP_MAC_init(macCtx_.get(), nullptr, 0, nullptr) != 1 ||
        EVP_MAC_update(macCtx_.get(), p, packet.size()) != 1 ||
        EVP_MAC_update(macCtx_.get(), reinterpret_cast<const unsigned char*>(&roc), 4) != 1 ||
        EVP_MAC_final(macCtx_.get(), mac.data(), &macLen, mac.size()) != 1) {
      return false;
    }
    const auto* t = reinterpret_cast<const std::byte*>(mac.data());
    packet.insert(packet.end(), t, t + 10);
    return true;
  }

 private:
  bool gcm_;
  bool ok_ = false;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> cipher_;
  std::unique_ptr<EVP_MAC, MacFree> mac_;
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> macCtx_;
};

// The limit of one packet's protection, to set beside BM_SrtpProtect*.
void evpPacket(benchmark::State& state, bool gcm) {
  EvpProtector evp(gcm);
  if (!evp.ok()) {
    state.SkipWithError("OpenSSL set-up failed");
    return;
  }
  const auto plain = rtpPacket(kMaxPayload);
  std::vector<std::byte> packet;
  packet.reserve(plain.size() + 32);
  std::uint32_t index = 0;
  for (auto _ : state) {
    packet.assign(plain.begin(), plain.end());
    if (!evp.protect(packet, kRtpHeader, index++)) {
      state.SkipWithError("OpenSSL failed");
      return;
    }
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}
void BM_EvpPacketGcm(benchmark::State& s) {
  evpPacket(s, true);
}
void BM_EvpPacketCmSha1(benchmark::State& s) {
  evpPacket(s, false);
}
BENCHMARK(BM_EvpPacketGcm);
BENCHMARK(BM_EvpPacketCmSha1);

// The limit of a whole frame's sending path: the frame cut into full packets, each copied
// behind a header and protected as above. The argument is the frame size, as in rtp_send_bench.
void evpFrame(benchmark::State& state, bool gcm) {
  EvpProtector evp(gcm);
  if (!evp.ok()) {
    state.SkipWithError("OpenSSL set-up failed");
    return;
  }
  const auto frame = randomBytes(static_cast<std::size_t>(state.range(0)), 11);
  const auto header = rtpPacket(0);
  std::vector<std::byte> packet;
  packet.reserve(kRtpHeader + kMaxPayload + 32);
  std::uint32_t index = 0;
  for (auto _ : state) {
    for (std::size_t at = 0; at < frame.size(); at += kMaxPayload) {
      const std::size_t n = std::min(kMaxPayload, frame.size() - at);
      packet.assign(header.begin(), header.end());
      packet.insert(packet.end(), frame.begin() + static_cast<std::ptrdiff_t>(at),
                    frame.begin() + static_cast<std::ptrdiff_t>(at + n));
      if (!evp.protect(packet, kRtpHeader, index++)) {
        state.SkipWithError("OpenSSL failed");
        return;
      }
      benchmark::DoNotOptimize(packet.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
void BM_EvpFrameGcm(benchmark::State& s) {
  evpFrame(s, true);
}
void BM_EvpFrameCmSha1(benchmark::State& s) {
  evpFrame(s, false);
}
BENCHMARK(BM_EvpFrameGcm)->Arg(68 << 10)->Arg(300 << 10);
BENCHMARK(BM_EvpFrameCmSha1)->Arg(68 << 10);

// What a browser sends back while it receives video: receiver report with REMB, a NACK for a
// few losses, and transport-wide feedback for 100 packets.
std::vector<std::byte> browserFeedback() {
  std::vector<std::byte> out;
  RtcpRr rr;
  rr.ssrc = 1;
  rr.reports.push_back({.ssrc = 0x11223344,
                        .fractionLost = 3,
                        .totalLost = 12,
                        .lastSequenceNumber = 70000,
                        .jitter = 40,
                        .lastSenderReport = 0x12345678,
                        .delaySinceLastSR = 3000});
  appendRr(out, rr);
  appendRemb(out, {.senderSsrc = 1, .bitrate = 7.5e6, .ssrcs = {0x11223344}});
  appendNack(out, {.senderSsrc = 1, .mediaSsrc = 0x11223344, .lost = {100, 102, 103, 120}});
  RtcpTransportCc fb;
  fb.senderSsrc = 1;
  fb.mediaSsrc = 0x11223344;
  fb.baseSequenceNumber = 500;
  fb.referenceTime = 1000;
  for (int i = 0; i < 100; ++i) {
    fb.packets.push_back({static_cast<std::uint16_t>(500 + i), i % 17 != 5, 250 * (i % 4)});
  }
  appendTransportCc(out, fb);
  return out;
}

void BM_RtcpParseCompound(benchmark::State& state) {
  const auto packet = browserFeedback();
  for (auto _ : state) {
    auto parsed = parseRtcp(packet);
    if (!parsed || parsed->size() != 4) {
      state.SkipWithError("parse failed");
      return;
    }
    benchmark::DoNotOptimize(parsed->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
}
BENCHMARK(BM_RtcpParseCompound);

// The NACK generator as the viewer's RTP drives it: received() per packet and pending() once
// per 64 packets (about its 100 ms tick at 640 packets/s). Argument: the step between the
// sequence numbers of consecutive packets, 1 (no loss), 2 (every other packet lost) or 600 (a
// gap wider than the list of missing packets at every packet, the worst a peer can send).
void BM_NackGeneratorPerPacket(benchmark::State& state) {
  const auto step = static_cast<std::uint16_t>(state.range(0));
  NackGeneratorInterceptor gen;
  std::uint16_t seq = 0;
  std::size_t packets = 0;
  for (auto _ : state) {
    gen.received(5, seq);
    seq = static_cast<std::uint16_t>(seq + step);
    if (++packets % 64 == 0) benchmark::DoNotOptimize(gen.pending());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(packets));
}
BENCHMARK(BM_NackGeneratorPerPacket)->Arg(1)->Arg(2)->Arg(600);

}  // namespace

BENCHMARK_MAIN();
