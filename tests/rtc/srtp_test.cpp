/*
 * Exercises SRTP and SRTCP protection by running two sessions against each other in memory, with
 * no sockets. The fixture builds both from one block of keying material with opposite role flags,
 * so what one protects the other can read. Packets are protected and unprotected in place, so the
 * tests keep a plaintext copy first and trim the buffer to the returned length before comparing.
 * Sessions carry sequence and replay state from call to call, which makes the order of packets
 * within a test part of what is tested.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "rtc/transport/srtp_session.h"

namespace kelto::rtc {
namespace {

// Builds a 112-byte packet: a 12-byte header with the sequence number in network order (30000
// becomes 0x75, 0x30), then a payload where each byte equals its own offset, so shifted or damaged
// bytes show up in a comparison.
std::vector<std::byte> rtp(std::uint16_t seq) {
  std::vector<std::byte> p(12 + 100);
  p[0] = std::byte{0x80};
  p[1] = std::byte{96};
  p[2] = std::byte(seq >> 8);
  p[3] = std::byte(seq & 0xff);
  p[11] = std::byte{7};  // SSRC 7
  for (std::size_t i = 12; i < p.size(); ++i)
    p[i] = std::byte(i);
  return p;
}

std::vector<std::byte> rtcpReceiverReport() {
  // RR with no report blocks: V=2, PT=201, length 1, sender SSRC 9.
  return {std::byte{0x80}, std::byte{201}, std::byte{0}, std::byte{1},
          std::byte{0},    std::byte{0},   std::byte{0}, std::byte{9}};
}

class SrtpPair : public ::testing::TestWithParam<SrtpProfile> {
 protected:
  void SetUp() override {
    std::vector<std::uint8_t> material(SrtpSession::keyingMaterialSize(GetParam()));
    // Counting bytes give the two directions different keys; a constant fill would make them
    // equal, and a session could then read its own output.
    std::iota(material.begin(), material.end(), std::uint8_t{1});
    auto c = SrtpSession::create(GetParam(), material, true);
    auto s = SrtpSession::create(GetParam(), material, false);
    ASSERT_TRUE(c.ok() && s.ok());
    client = std::move(*c);
    server = std::move(*s);
  }
  std::unique_ptr<SrtpSession> client;
  std::unique_ptr<SrtpSession> server;
};

TEST_P(SrtpPair, EachSideReadsWhatTheOtherProtects) {
  for (auto [from, to] :
       {std::pair{client.get(), server.get()}, std::pair{server.get(), client.get()}}) {
    auto packet = rtp(1);
    const auto plain = packet;
    ASSERT_TRUE(from->protectRtp(packet).ok());
    EXPECT_GT(packet.size(), plain.size());
    EXPECT_NE(packet, plain);
    auto n = to->unprotectRtp(packet);
    ASSERT_TRUE(n.ok());
    packet.resize(*n);
    EXPECT_EQ(packet, plain);

    auto report = rtcpReceiverReport();
    const auto plainReport = report;
    EXPECT_TRUE(SrtpSession::isRtcp(report));
    EXPECT_FALSE(SrtpSession::isRtcp(plain));
    ASSERT_TRUE(from->protectRtcp(report).ok());
    auto m = to->unprotectRtcp(report);
    ASSERT_TRUE(m.ok());
    report.resize(*m);
    EXPECT_EQ(report, plainReport);
  }
}

TEST_P(SrtpPair, ForgeriesAndReplaysFail) {
  auto packet = rtp(5);
  ASSERT_TRUE(client->protectRtp(packet).ok());
  // Copied while still protected: unprotecting overwrites the packet, and a replay has to present
  // the same ciphertext again.
  auto copy = packet;
  ASSERT_TRUE(server->unprotectRtp(packet).ok());
  EXPECT_FALSE(server->unprotectRtp(copy).ok()) << "replay";

  auto forged = rtp(6);
  ASSERT_TRUE(client->protectRtp(forged).ok());
  // Offset 20 is the ninth payload byte. Sequence 6 has not been received before, so the failure
  // comes from authentication and not from the replay check.
  forged[20] ^= std::byte{1};
  EXPECT_FALSE(server->unprotectRtp(forged).ok()) << "tampered payload";

  // Our own direction cannot be read back with our own inbound keys.
  auto own = rtp(7);
  ASSERT_TRUE(client->protectRtp(own).ok());
  EXPECT_FALSE(client->unprotectRtp(own).ok());

  // Four bytes are too few for even the fixed RTP header (12) or RTCP header with its SSRC (8).
  std::vector<std::byte> tiny(4);
  EXPECT_FALSE(server->unprotectRtp(tiny).ok());
  EXPECT_FALSE(server->unprotectRtcp(tiny).ok());
}

TEST_P(SrtpPair, RetransmissionMayBeProtectedAgain) {
  // Answering a NACK without RTX resends the same sequence number.
  auto first = rtp(9);
  auto again = rtp(9);
  ASSERT_TRUE(client->protectRtp(first).ok());
  EXPECT_TRUE(client->protectRtp(again).ok());
}

// Our outbound RTP is protected by our own code; libsrtp on the other side must read it in
// every case that changes the protected bytes: CSRCs and header extensions (authenticated, not
// encrypted), the roll-over counter across sequence wraps, and resent older packets.
TEST_P(SrtpPair, PeerReadsOutboundRtpAcrossWrapsHeadersAndResends) {
  // Puts CSRCs, then the extension block, between the fixed header and the payload. A negative
  // extensionWords means no extension, while 0 means a four-byte extension header with no data.
  // With 2 CSRCs and 1 word, 8 + 4 + 4 bytes go in, the first byte becomes 0x92 and the payload
  // starts at 28.
  const auto withHeader = [](std::uint16_t seq, int csrcs, int extensionWords) {
    std::vector<std::byte> p = rtp(seq);
    std::vector<std::byte> extra;
    for (int i = 0; i < csrcs; ++i) {
      for (int k = 0; k < 4; ++k)
        extra.push_back(std::byte(0x20 + i));
    }
    if (extensionWords >= 0) {
      p[0] |= std::byte{0x10};
      extra.insert(extra.end(),
                   {std::byte{0xbe}, std::byte{0xde}, std::byte{0}, std::byte(extensionWords)});
      for (int i = 0; i < 4 * extensionWords; ++i)
        extra.push_back(std::byte(0x40 + i));
    }
    // The CSRC count has the low four bits of the first byte, so 15 is the maximum.
    p[0] |= std::byte(csrcs);
    p.insert(p.begin() + 12, extra.begin(), extra.end());
    return p;
  };
  struct Send {
    std::uint16_t seq;
    int csrcs;
    int extensionWords;
    bool deliver;
  };
  // Order matters: each forward step stays below 32768, half the sequence space, so the receiver
  // can infer the roll-over count. Going from 6 straight to 65535 would look like an old packet
  // from before the wrap. Both sends of 4 carry identical bytes, as they share one packet index
  // and hence one keystream.
  const Send sends[] = {
      {30000, 0, -1, true}, {50000, 2, 1, true},  {65000, 0, 2, true},
      {65535, 0, -1, true}, {0, 0, -1, true},   // first wrap
      {5, 15, 0, true},     {4, 0, -1, false},  // lost on the way ...
      {6, 0, 3, true},      {4, 0, -1, true},   // ... and resent after a NACK
      {30000, 1, 1, true},  {60000, 0, -1, true}, {65535, 0, 1, true},
      {3, 0, -1, true},  // second wrap
  };
  // The authentication tag is all that protection adds: 16 bytes for GCM, 80 bits for the SHA-1
  // profile.
  const std::size_t overhead =
      GetParam() == SrtpProfile::AeadAes128Gcm ? std::size_t{16} : std::size_t{10};
  for (const Send& s : sends) {
    auto packet = withHeader(s.seq, s.csrcs, s.extensionWords);
    const auto plain = packet;
    ASSERT_TRUE(client->protectRtp(packet).ok()) << s.seq;
    ASSERT_EQ(packet.size(), plain.size() + overhead);
    // A lost packet has still advanced the sender's state; only the receiver misses it.
    if (!s.deliver) continue;
    auto n = server->unprotectRtp(packet);
    ASSERT_TRUE(n.ok()) << "seq " << s.seq;
    packet.resize(*n);
    EXPECT_EQ(packet, plain) << "seq " << s.seq;
  }
}

TEST_P(SrtpPair, OutboundHeaderLongerThanThePacketFails) {
  auto p = rtp(1);
  // Leaves 2 bytes after the fixed header, where an extension header needs 4.
  p.resize(14);
  p[0] |= std::byte{0x10};  // an extension block that is not there
  EXPECT_FALSE(client->protectRtp(p).ok());
  auto q = rtp(2);
  q.resize(20);
  q[0] |= std::byte{0x03};  // three CSRCs need 24 bytes
  EXPECT_FALSE(client->protectRtp(q).ok());
}

INSTANTIATE_TEST_SUITE_P(Profiles, SrtpPair,
                         ::testing::Values(SrtpProfile::Aes128CmSha1_80,
                                           SrtpProfile::AeadAes128Gcm));

TEST(SrtpSession, RejectsWrongKeyingMaterialSize) {
  std::vector<std::uint8_t> material(10);
  EXPECT_FALSE(SrtpSession::create(SrtpProfile::AeadAes128Gcm, material, true).ok());
  // Two directions of key plus salt: 2 * (16 + 12) for GCM, 2 * (16 + 14) for the other profile.
  EXPECT_EQ(SrtpSession::keyingMaterialSize(SrtpProfile::AeadAes128Gcm), 56u);
  EXPECT_EQ(SrtpSession::keyingMaterialSize(SrtpProfile::Aes128CmSha1_80), 60u);
}

}  // namespace
}  // namespace kelto::rtc
