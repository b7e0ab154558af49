// HMAC-SHA1 runs on SHA-1's own functions, deprecated in OpenSSL 3 but kept by it: a keyed
// state copied per packet costs a struct copy, where EVP_MAC re-initialises through the
// provider layer (a context duplicated on the heap, parameters looked up by name).
#define OPENSSL_SUPPRESS_DEPRECATED

#include "rtc/transport/srtp_session.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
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

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// HMAC-SHA1 (RFC 2104) with the key's two padded blocks hashed once: each message starts from
// a copy of those states.
class HmacSha1 {
 public:
  HmacSha1() = default;
  HmacSha1(const HmacSha1&) = delete;
  HmacSha1& operator=(const HmacSha1&) = delete;
  ~HmacSha1() {
    OPENSSL_cleanse(&inner_, sizeof inner_);
    OPENSSL_cleanse(&outer_, sizeof outer_);
  }

  // key: at most one block (64 bytes).
  bool setKey(std::span<const std::uint8_t> key) {
    if (key.size() > SHA_CBLOCK) return false;
    std::array<std::uint8_t, SHA_CBLOCK> pad{};
    auto keyed = [&](SHA_CTX& ctx, std::uint8_t fill) {
      pad.fill(fill);
      for (std::size_t i = 0; i < key.size(); ++i)
        pad[i] ^= key[i];
      return SHA1_Init(&ctx) == 1 && SHA1_Update(&ctx, pad.data(), pad.size()) == 1;
    };
    const bool ok = keyed(inner_, 0x36) && keyed(outer_, 0x5c);
    OPENSSL_cleanse(pad.data(), pad.size());
    return ok;
  }

  // The MAC of a || b.
  void mac(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
           std::array<std::uint8_t, SHA_DIGEST_LENGTH>& out) const {
    SHA_CTX ctx = inner_;
    SHA1_Update(&ctx, a.data(), a.size());
    SHA1_Update(&ctx, b.data(), b.size());
    SHA1_Final(out.data(), &ctx);
    ctx = outer_;
    SHA1_Update(&ctx, out.data(), out.size());
    SHA1_Final(out.data(), &ctx);
    OPENSSL_cleanse(&ctx, sizeof ctx);
  }

 private:
  SHA_CTX inner_{};
  SHA_CTX outer_{};
};

// RFC 3711 key derivation (key derivation rate 0): AES-128 in counter mode under the master key,
// its first counter block the master salt (a 12-byte salt padded with two zero bytes) with the
// label in byte 7. The same layout as libsrtp, so both ends derive the same session keys.
bool deriveSessionKey(const std::uint8_t* masterKey, const std::uint8_t* masterSalt,
                      std::size_t saltLen, std::uint8_t label, std::span<std::uint8_t> out) {
  std::array<std::uint8_t, 16> block{};
  std::memcpy(block.data(), masterSalt, saltLen);
  block[7] ^= label;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::fill(out.begin(), out.end(), 0);
  int n = 0;
  return ctx &&
         EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ctr(), nullptr, masterKey, block.data()) == 1 &&
         EVP_EncryptUpdate(ctx.get(), out.data(), &n, out.data(), static_cast<int>(out.size())) ==
             1;
}

std::uint32_t load32(const std::byte* p) {
  return (std::to_integer<std::uint32_t>(p[0]) << 24) |
         (std::to_integer<std::uint32_t>(p[1]) << 16) |
         (std::to_integer<std::uint32_t>(p[2]) << 8) | std::to_integer<std::uint32_t>(p[3]);
}

void store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

// Outbound SRTP for RTP packets (RFC 3711 AES_CM_128_HMAC_SHA1_80, RFC 7714 AEAD_AES_128_GCM)
// with OpenSSL contexts made once per session. Keeps the packet index (roll-over counter and
// sequence number) of each SSRC as libsrtp's sender does, and, like our libsrtp policy, lets
// a packet index be protected again (retransmissions answering a NACK).
class SrtpSession::RtpProtector {
 public:
  static std::unique_ptr<RtpProtector> create(SrtpProfile profile, const std::uint8_t* masterKey,
                                              const std::uint8_t* masterSalt, std::size_t saltLen) {
    auto p = std::make_unique<RtpProtector>();
    p->gcm_ = profile == SrtpProfile::AeadAes128Gcm;
    std::array<std::uint8_t, 16> key{};
    std::array<std::uint8_t, 20> authKey{};
    const std::size_t sessionSaltLen = p->gcm_ ? 12 : 14;
    bool ok = deriveSessionKey(masterKey, masterSalt, saltLen, 0x00, key) &&
              deriveSessionKey(masterKey, masterSalt, saltLen, 0x02,
                               std::span(p->salt_).first(sessionSaltLen));
    p->cipher_.reset(EVP_CIPHER_CTX_new());
    ok = ok && p->cipher_ &&
         EVP_EncryptInit_ex(p->cipher_.get(), p->gcm_ ? EVP_aes_128_gcm() : EVP_aes_128_ctr(),
                            nullptr, key.data(), nullptr) == 1;
    if (p->gcm_) {
      ok = ok && EVP_CIPHER_CTX_ctrl(p->cipher_.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1;
    } else {
      ok = ok && deriveSessionKey(masterKey, masterSalt, saltLen, 0x01, authKey) &&
           p->mac_.setKey(authKey);
    }
    std::fill(key.begin(), key.end(), 0);
    std::fill(authKey.begin(), authKey.end(), 0);
    if (!ok) return nullptr;
    return p;
  }

  Result<std::size_t> protect(std::span<std::byte> buffer, std::size_t plain) {
    std::byte* pkt = buffer.data();
    // The header: fixed part, CSRCs, extension block; the rest is payload (padding included).
    std::size_t header = 12 + 4 * (std::to_integer<std::size_t>(pkt[0]) & 0x0f);
    if ((std::to_integer<unsigned>(pkt[0]) & 0x10) != 0) {
      if (plain < header + 4) return makeError("rtp header extension beyond the packet");
      header += 4 + 4 * ((std::to_integer<std::size_t>(pkt[header + 2]) << 8) |
                         std::to_integer<std::size_t>(pkt[header + 3]));
    }
    if (plain < header) return makeError("rtp header beyond the packet");
    const auto seq = static_cast<std::uint16_t>((std::to_integer<unsigned>(pkt[2]) << 8) |
                                                std::to_integer<unsigned>(pkt[3]));
    const std::uint32_t ssrc = load32(pkt + 8);
    const std::uint64_t index = nextIndex(ssrc, seq);
    const auto roc = static_cast<std::uint32_t>(index >> 16);

    auto* p = reinterpret_cast<unsigned char*>(pkt);
    const int payload = static_cast<int>(plain - header);
    int n = 0;
    if (gcm_) {
      // RFC 7714: IV = (00 00 || SSRC || ROC || SEQ) XOR salt; the header is the AAD.
      std::array<std::uint8_t, 12> iv{};
      store32(iv.data() + 2, ssrc);
      store32(iv.data() + 6, roc);
      iv[10] = static_cast<std::uint8_t>(seq >> 8);
      iv[11] = static_cast<std::uint8_t>(seq);
      for (std::size_t i = 0; i < iv.size(); ++i)
        iv[i] ^= salt_[i];
      // The tag is read as a parameter: EVP_CIPHER_CTX_ctrl would translate its request into
      // the same call first, and costs about twice as much.
      OSSL_PARAM tag[] = {
          OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, p + plain, 16),
          OSSL_PARAM_END};
      if (EVP_EncryptInit_ex(cipher_.get(), nullptr, nullptr, nullptr, iv.data()) != 1 ||
          EVP_EncryptUpdate(cipher_.get(), nullptr, &n, p, static_cast<int>(header)) != 1 ||
          EVP_EncryptUpdate(cipher_.get(), p + header, &n, p + header, payload) != 1 ||
          EVP_EncryptFinal_ex(cipher_.get(), p + header + payload, &n) != 1 ||
          EVP_CIPHER_CTX_get_params(cipher_.get(), tag) != 1) {
        return makeError("srtp protect failed");
      }
      return plain + 16;
    }
    // RFC 3711: counter block = salt * 2^16 XOR SSRC * 2^64 XOR index * 2^16; then
    // HMAC-SHA1 over the packet and the ROC, cut to 80 bits.
    std::array<std::uint8_t, 16> iv{};
    std::memcpy(iv.data(), salt_.data(), 14);
    std::array<std::uint8_t, 4> s{};
    store32(s.data(), ssrc);
    for (std::size_t i = 0; i < 4; ++i)
      iv[4 + i] ^= s[i];
    for (std::size_t i = 0; i < 6; ++i)
      iv[8 + i] ^= static_cast<std::uint8_t>(index >> (8 * (5 - i)));
    std::array<std::uint8_t, 4> rocBytes{};
    store32(rocBytes.data(), roc);
    if (EVP_EncryptInit_ex(cipher_.get(), nullptr, nullptr, nullptr, iv.data()) != 1 ||
        EVP_EncryptUpdate(cipher_.get(), p + header, &n, p + header, payload) != 1) {
      return makeError("srtp protect failed");
    }
    std::array<std::uint8_t, SHA_DIGEST_LENGTH> mac{};
    mac_.mac(std::span<const std::uint8_t>(p, plain), rocBytes, mac);
    std::memcpy(p + plain, mac.data(), 10);
    return plain + 10;
  }

 private:
  struct Stream {
    std::uint32_t ssrc = 0;
    std::uint64_t highest = 0;  // the highest packet index protected (ROC << 16 | SEQ)
  };

  // The packet index of `seq`: the roll-over counter guessed from the highest index sent, as
  // RFC 3711 appendix A and libsrtp do (no guessing until that index passes 2^15).
  std::uint64_t nextIndex(std::uint32_t ssrc, std::uint16_t seq) {
    Stream* st = nullptr;
    for (auto& s : streams_) {
      if (s.ssrc == ssrc) st = &s;
    }
    if (st == nullptr) {
      streams_.push_back({ssrc, seq});
      return seq;
    }
    constexpr std::int64_t kMedian = 1 << 15;
    std::uint64_t guess = seq;
    if (st->highest > static_cast<std::uint64_t>(kMedian)) {
      const auto localRoc = static_cast<std::int64_t>(st->highest >> 16);
      const auto localSeq = static_cast<std::int64_t>(st->highest & 0xffff);
      const std::int64_t s = seq;
      std::int64_t roc = localRoc;
      if (localSeq < kMedian) {
        if (s - localSeq > kMedian) roc = localRoc - 1;
      } else if (localSeq - kMedian > s) {
        roc = localRoc + 1;
      }
      if (roc < 0) roc = 0;
      guess = (static_cast<std::uint64_t>(roc) << 16) | seq;
    }
    if (guess > st->highest) st->highest = guess;
    return guess;
  }

  bool gcm_ = false;
  std::array<std::uint8_t, 14> salt_{};
  CipherCtx cipher_;
  HmacSha1 mac_;
  std::vector<Stream> streams_;
};

namespace {}  // namespace

SrtpSession::SrtpSession(Private, SrtpProfile p) : profile_(p) {}
SrtpSession::~SrtpSession() = default;

std::size_t SrtpSession::keyingMaterialSize(SrtpProfile profile) {
  auto s = sizesOf(profile);
  return 2 * (s.key + s.salt);
}

Result<std::unique_ptr<SrtpSession>> SrtpSession::create(SrtpProfile profile,
                                                         std::span<const std::uint8_t> material,
                                                         bool dtlsClient) {
  if (auto s = libraryReady(); !s) return s.error();
  auto sz = sizesOf(profile);
  if (material.size() != 2 * (sz.key + sz.salt)) return makeError("bad srtp keying material");
  const std::uint8_t* clientKey = material.data();
  const std::uint8_t* serverKey = clientKey + sz.key;
  const std::uint8_t* clientSalt = serverKey + sz.key;
  const std::uint8_t* serverSalt = clientSalt + sz.salt;

  auto session = std::make_unique<SrtpSession>(Private{}, profile);
  auto make = [&](const std::uint8_t* key, const std::uint8_t* salt, srtp_ssrc_type_t type,
                  std::unique_ptr<srtp_ctx_t_, SrtpDeleter>& out) -> Status {
    std::uint8_t master[32]{};
    std::memcpy(master, key, sz.key);
    std::memcpy(master + sz.key, salt, sz.salt);
    srtp_policy_t p{};
    setPolicy(p, profile);
    p.ssrc.type = type;
    p.key = master;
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
  const std::uint8_t* sendKey = dtlsClient ? clientKey : serverKey;
  const std::uint8_t* sendSalt = dtlsClient ? clientSalt : serverSalt;
  const std::uint8_t* recvKey = dtlsClient ? serverKey : clientKey;
  const std::uint8_t* recvSalt = dtlsClient ? serverSalt : clientSalt;
  if (auto s = make(sendKey, sendSalt, ssrc_any_outbound, session->outbound_); !s) return s.error();
  session->rtpOut_ = RtpProtector::create(profile, sendKey, sendSalt, sz.salt);
  if (!session->rtpOut_) return makeError("cannot create srtp session");
  if (auto s = make(recvKey, recvSalt, ssrc_any_inbound, session->inbound_); !s) return s.error();
  return session;
}

Result<std::size_t> SrtpSession::protectRtp(std::span<std::byte> buffer, std::size_t plain) {
  if (plain < 12) return makeError("rtp packet too short");
  if (buffer.size() < plain + SRTP_MAX_TRAILER_LEN) return makeError("no room to protect");
  return rtpOut_->protect(buffer, plain);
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

Result<SrtpSession::Plain> SrtpSession::unprotect(std::span<std::byte> packet) {
  const bool rtcp = isRtcp(packet);
  auto n = rtcp ? unprotectRtcp(packet) : unprotectRtp(packet);
  if (!n) return n.error();
  return Plain{*n, rtcp};
}

bool SrtpSession::isRtcp(std::span<const std::byte> packet) {
  if (packet.size() < 2) return false;
  auto pt = std::to_integer<unsigned>(packet[1]);
  return pt >= 192 && pt <= 223;
}

}  // namespace kelto::rtc
