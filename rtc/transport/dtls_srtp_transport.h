// DTLS with the SRTP extension: the same handshake, plus SRTP keys exported from it (profiles
// AEAD_AES_128_GCM and AES128_CM_SHA1_80) and the demultiplexing of RTP/RTCP from DTLS by the
// first byte (RFC 7983): 20..63 DTLS, 128..191 RTP and RTCP. It overrides only those two steps
// of the DTLS layer, incoming() (the demultiplexing) and afterHandshake() (the keys); media
// comes up through its own hook.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "rtc/transport/dtls_transport.h"
#include "rtc/transport/media_sender.h"
#include "rtc/transport/srtp_session.h"

namespace kelto::rtc {

// What a datagram from the peer carries, by its first byte (RFC 7983): DTLS (20..63), SRTP or
// SRTCP (128..191), or nothing of ours (the rest, and an empty datagram).
enum class DatagramKind { Dtls, Media, Other };
DatagramKind classifyDatagram(std::span<const std::byte> datagram);

class DtlsSrtpTransport : public DtlsTransport {
 public:
  struct MediaHooks {
    // Unprotected RTP or RTCP from the peer (the span is valid during the call).
    std::function<void(std::span<const std::byte>, bool rtcp)> received;
  };
  static Result<std::unique_ptr<DtlsSrtpTransport>> create(NetworkThread& thread,
                                                           const Certificate& cert,
                                                           Fingerprint expected, Down down,
                                                           Hooks hooks, MediaHooks media,
                                                           std::vector<SrtpProfile> profiles);

  // The key is the base's: only create() can make one.
  DtlsSrtpTransport(Private, NetworkThread& thread, Fingerprint expected, Down down, Hooks hooks,
                    MediaHooks media);

  void incoming(std::span<const std::byte> datagram) override;

  // Sends media through `sender` from the handshake on, with `down`, which must be safe to
  // call from any thread. Without it media goes down the way DTLS does, from this thread.
  // Call before start().
  void useMediaSender(std::shared_ptr<MediaSender> sender, Down down);
  std::optional<SrtpProfile> srtpProfile() const;

  // Counters of dropped incoming media (authentication or replay failures).
  std::uint64_t droppedMedia() const { return dropped_; }

 protected:
  Status afterHandshake() override;

 private:
  MediaHooks media_;
  std::shared_ptr<SrtpSession> srtp_;
  std::shared_ptr<MediaSender> sender_ = std::make_shared<MediaSender>();
  Down mediaDown_;
  std::vector<std::byte> scratch_;
  std::uint64_t dropped_ = 0;
};

}  // namespace kelto::rtc
