// SRTP and SRTCP (libsrtp2, and OpenSSL for outbound RTP) with keys exported from the DTLS
// handshake (RFC 5764).
#pragma once

#include <srtp2/srtp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.h"

namespace kelto::rtc {

enum class SrtpProfile { Aes128CmSha1_80, AeadAes128Gcm };

struct SrtpDeleter {
  void operator()(srtp_t s) const { srtp_dealloc(s); }
};

class SrtpSession {
  // Lets create() use make_unique while nothing else constructs one.
  struct Private {
    explicit Private() = default;
  };

 public:
  // Bytes of keying material the profile needs: 2 * (key + salt).
  static std::size_t keyingMaterialSize(SrtpProfile profile);
  // Builds the two directions from exported keying material laid out as client key | server
  // key | client salt | server salt. As the DTLS client we send with the client's half.
  static Result<std::unique_ptr<SrtpSession>> create(SrtpProfile profile,
                                                     std::span<const std::uint8_t> material,
                                                     bool dtlsClient);

  SrtpSession(Private, SrtpProfile p);
  ~SrtpSession();

  SrtpProfile profile() const { return profile_; }

  // Room a protected packet needs beyond its plain bytes (tag, SRTCP index).
  static constexpr std::size_t kMaxProtectOverhead = SRTP_MAX_TRAILER_LEN + 4;

  // Protects in place; the packet grows by the authentication tag.
  Status protectRtp(std::vector<std::byte>& packet);
  Status protectRtcp(std::vector<std::byte>& packet);
  // Protects the first `plain` bytes of buffer in place, which has room for the overhead;
  // returns the protected length.
  Result<std::size_t> protectRtp(std::span<std::byte> buffer, std::size_t plain);
  Result<std::size_t> protectRtcp(std::span<std::byte> buffer, std::size_t plain);
  // Unprotects in place; returns the plain length. Replays and forgeries fail.
  Result<std::size_t> unprotectRtp(std::span<std::byte> packet);
  Result<std::size_t> unprotectRtcp(std::span<std::byte> packet);

  // SRTP or SRTCP, told apart by isRtcp, unprotected in place: the plain length and which.
  struct Plain {
    std::size_t size = 0;
    bool rtcp = false;
  };
  Result<Plain> unprotect(std::span<std::byte> packet);

  // RTP or RTCP? (RFC 5761: RTCP packet types 192..223 share the second byte's range.)
  static bool isRtcp(std::span<const std::byte> packet);

 private:
  SrtpProfile profile_;
  // Outbound RTP, the per-packet hot path, is protected with OpenSSL directly (libsrtp's
  // crypto backend here costs more than twice the cipher per packet).
  class RtpProtector;
  std::unique_ptr<RtpProtector> rtpOut_;
  // Separate libsrtp sessions: the inbound one is used by the receiving thread, the outbound
  // one by whoever serializes the sends.
  std::unique_ptr<srtp_ctx_t_, SrtpDeleter> inbound_;
  std::unique_ptr<srtp_ctx_t_, SrtpDeleter> outbound_;
};

}  // namespace kelto::rtc
