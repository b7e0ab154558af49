/*
 * Turns the keying material exported by a DTLS handshake into two libsrtp contexts, one that
 * protects what we send and one that unprotects what we receive. create() splits the material by
 * role, so the two ends use opposite halves. Packets are then transformed in place: protecting
 * lengthens them and needs spare room behind the plain bytes, unprotecting shortens them, and the
 * returned size is the part of the buffer that counts. isRtcp() tells which of the two unprotect
 * calls a received packet belongs to.
 */
#include "rtc/srtp_session.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace kelto::rtc {
namespace {

struct Sizes {
  std::size_t key;
  std::size_t salt;
};

Sizes sizesOf(SrtpProfile p) {
  return p == SrtpProfile::AeadAes128Gcm ? Sizes{16, 12} : Sizes{16, 14};
}

Status libraryReady() {
  // A function-local static is initialised once even when several threads arrive together, so
  // srtp_init() runs a single time and its result, good or bad, is what later calls see.
  static srtp_err_status_t status = [] { return srtp_init(); }();
  if (status != srtp_err_status_ok) return makeError("cannot initialise srtp");
  return {};
}

void setPolicy(srtp_policy_t& p, SrtpProfile profile) {
  if (profile == SrtpProfile::AeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&p.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&p.rtcp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtcp);
  }
}

}  // namespace

std::size_t SrtpSession::keyingMaterialSize(SrtpProfile profile) {
  auto s = sizesOf(profile);
  // Two directions, each with a key and a salt: 2 * (16 + 12) = 56 bytes for AES-GCM, 2 * (16 +
  // 14) = 60 for the other profile.
  return 2 * (s.key + s.salt);
}

Result<std::unique_ptr<SrtpSession>> SrtpSession::create(SrtpProfile profile,
                                                         std::span<const std::uint8_t> material,
                                                         bool dtlsClient) {
  if (auto s = libraryReady(); !s) return s.error();
  auto sz = sizesOf(profile);
  if (material.size() != 2 * (sz.key + sz.salt)) return makeError("bad srtp keying material");
  // DTLS-SRTP exports both keys first and then both salts. For GCM the offsets are 0 and 16 for
  // the keys, 32 and 44 for the salts.
  const std::uint8_t* clientKey = material.data();
  const std::uint8_t* serverKey = clientKey + sz.key;
  const std::uint8_t* clientSalt = serverKey + sz.key;
  const std::uint8_t* serverSalt = clientSalt + sz.salt;

  auto session = std::make_unique<SrtpSession>(Private{}, profile);
  auto make = [&](const std::uint8_t* key, const std::uint8_t* salt, srtp_ssrc_type_t type,
                  std::unique_ptr<srtp_ctx_t_, SrtpDeleter>& out) -> Status {
    // libsrtp wants the salt directly behind its key, whereas the material keeps them apart, so
    // they are joined here. The longest pair takes 16 + 14 = 30 of the 32 bytes.
    std::uint8_t master[32]{};
    std::memcpy(master, key, sz.key);
    std::memcpy(master + sz.key, salt, sz.salt);
    srtp_policy_t p{};
    setPolicy(p, profile);
    p.ssrc.type = type;
    p.key = master;
    // Width of the replay window in packets: one that is further behind the newest, or already
    // seen, fails to unprotect.
    p.window_size = 1024;
    // Answering a NACK resends the same packet: let the sender protect a sequence number again.
    p.allow_repeat_tx = 1;
    p.next = nullptr;
    srtp_t s = nullptr;
    srtp_err_status_t err = srtp_create(&s, &p);
    std::fill(std::begin(master), std::end(master), 0);
    if (err != srtp_err_status_ok) return makeError("cannot create srtp session");
    out.reset(s);
    return {};
  };
  // Each side sends with the keys named after its own DTLS role. Swapping these would still create
  // both contexts, but the peer's authentication check would then fail on every packet.
  const std::uint8_t* sendKey = dtlsClient ? clientKey : serverKey;
  const std::uint8_t* sendSalt = dtlsClient ? clientSalt : serverSalt;
  const std::uint8_t* recvKey = dtlsClient ? serverKey : clientKey;
  const std::uint8_t* recvSalt = dtlsClient ? serverSalt : clientSalt;
  if (auto s = make(sendKey, sendSalt, ssrc_any_outbound, session->outbound_); !s) return s.error();
  if (auto s = make(recvKey, recvSalt, ssrc_any_inbound, session->inbound_); !s) return s.error();
  return session;
}

Result<std::size_t> SrtpSession::protectRtp(std::span<std::byte> buffer, std::size_t plain) {
  if (plain < 12) return makeError("rtp packet too short");
  // srtp_protect() writes the tag behind the packet without knowing the buffer's size, so the room
  // must be checked first.
  if (buffer.size() < plain + SRTP_MAX_TRAILER_LEN) return makeError("no room to protect");
  // In and out: the plain length goes in, the protected length comes back.
  int len = static_cast<int>(plain);
  if (srtp_protect(outbound_.get(), buffer.data(), &len) != srtp_err_status_ok) {
    return makeError("srtp protect failed");
  }
  return static_cast<std::size_t>(len);
}

Result<std::size_t> SrtpSession::protectRtcp(std::span<std::byte> buffer, std::size_t plain) {
  if (plain < 8) return makeError("rtcp packet too short");
  if (buffer.size() < plain + kMaxProtectOverhead) return makeError("no room to protect");
  int len = static_cast<int>(plain);
  if (srtp_protect_rtcp(outbound_.get(), buffer.data(), &len) != srtp_err_status_ok) {
    return makeError("srtcp protect failed");
  }
  return static_cast<std::size_t>(len);
}

Status SrtpSession::protectRtp(std::vector<std::byte>& packet) {
  const std::size_t plain = packet.size();
  if (plain < 12) return makeError("rtp packet too short");
  // Grows to the worst case for the span overload, then cuts to what was used: with an 80-bit tag
  // a 100-byte packet ends at 110. After a failure the old length is restored.
  packet.resize(plain + SRTP_MAX_TRAILER_LEN);
  auto n = protectRtp(std::span(packet), plain);
  packet.resize(n ? *n : plain);
  if (!n) return n.error();
  return {};
}

Status SrtpSession::protectRtcp(std::vector<std::byte>& packet) {
  const std::size_t plain = packet.size();
  if (plain < 8) return makeError("rtcp packet too short");
  packet.resize(plain + kMaxProtectOverhead);
  auto n = protectRtcp(std::span(packet), plain);
  packet.resize(n ? *n : plain);
  if (!n) return n.error();
  return {};
}

Result<std::size_t> SrtpSession::unprotectRtp(std::span<std::byte> packet) {
  if (packet.size() < 12) return makeError("rtp packet too short");
  int len = static_cast<int>(packet.size());
  // Fails for a replayed packet as well as for one whose tag does not match.
  if (srtp_unprotect(inbound_.get(), packet.data(), &len) != srtp_err_status_ok) {
    return makeError("srtp unprotect failed");
  }
  return static_cast<std::size_t>(len);
}

Result<std::size_t> SrtpSession::unprotectRtcp(std::span<std::byte> packet) {
  if (packet.size() < 8) return makeError("rtcp packet too short");
  int len = static_cast<int>(packet.size());
  if (srtp_unprotect_rtcp(inbound_.get(), packet.data(), &len) != srtp_err_status_ok) {
    return makeError("srtcp unprotect failed");
  }
  return static_cast<std::size_t>(len);
}

bool SrtpSession::isRtcp(std::span<const std::byte> packet) {
  if (packet.size() < 2) return false;
  auto pt = std::to_integer<unsigned>(packet[1]);
  // RTP has its marker bit and 7-bit payload type in this byte, so 192 to 223 would be a marked
  // packet of type 64 to 95, which must stay unused when both share a port. A sender report (200)
  // is RTCP; marked RTP of type 96 gives 224 and is not.
  return pt >= 192 && pt <= 223;
}

}  // namespace kelto::rtc
