/*
 * Builds on the DTLS handshake to carry media: create() offers the SRTP profiles, and
 * afterHandshake() turns the negotiated one into an SrtpSession shared by both directions.
 * Incoming datagrams are sorted by first byte, DTLS going to the base class and media through the
 * session to the received hook. Outgoing media belongs to the MediaSender, which is started with
 * that same session. Until the session exists, arriving media is dropped.
 */
#include "rtc/transport/dtls_srtp_transport.h"

#include <openssl/srtp.h>

namespace kelto::rtc {
namespace {
constexpr char kExporterLabel[] = "EXTRACTOR-dtls_srtp";
}  // namespace

DtlsSrtpTransport::DtlsSrtpTransport(Private key, NetworkThread& thread, Fingerprint expected,
                                     Down down, Hooks hooks, MediaHooks media)
    : DtlsTransport(key, thread, std::move(expected), std::move(down), std::move(hooks)),
      media_(std::move(media)) {}

Result<std::unique_ptr<DtlsSrtpTransport>> DtlsSrtpTransport::create(
    NetworkThread& thread, const Certificate& cert, Fingerprint expected, Down down, Hooks hooks,
    MediaHooks media, std::vector<SrtpProfile> profiles) {
  // OpenSSL takes the profiles as one colon-separated list, e.g.
  // "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80", in the caller's order.
  std::string names;
  for (SrtpProfile p : profiles) {
    if (!names.empty()) names += ":";
    names += p == SrtpProfile::AeadAes128Gcm ? "SRTP_AEAD_AES_128_GCM" : "SRTP_AES128_CM_SHA1_80";
  }
  if (names.empty()) return makeError("no srtp profile");
  auto t = std::make_unique<DtlsSrtpTransport>(Private{}, thread, std::move(expected),
                                               std::move(down), std::move(hooks), std::move(media));
  if (auto s = t->init(cert, names.c_str()); !s) return s.error();
  return t;
}

Status DtlsSrtpTransport::afterHandshake() {
  SRTP_PROTECTION_PROFILE* selected = SSL_get_selected_srtp_profile(ssl());
  // Success with srtp_ left null: the link still reaches Connected, while srtpProfile() stays
  // empty.
  if (selected == nullptr) return {};  // data channels only: no SRTP
  SrtpProfile profile;
  if (selected->id == SRTP_AEAD_AES_128_GCM) {
    profile = SrtpProfile::AeadAes128Gcm;
  } else if (selected->id == SRTP_AES128_CM_SHA1_80) {
    profile = SrtpProfile::Aes128CmSha1_80;
  } else {
    return makeError("unsupported srtp profile");
  }
  std::vector<std::uint8_t> material(SrtpSession::keyingMaterialSize(profile));
  if (SSL_export_keying_material(ssl(), material.data(), material.size(), kExporterLabel,
                                 sizeof kExporterLabel - 1, nullptr, 0, 0) != 1) {
    return makeError("cannot export srtp keys");
  }
  // Both ends export identical bytes, so the session must also be told whether we are the DTLS
  // client.
  auto session = SrtpSession::create(profile, material, SSL_is_server(ssl()) == 0);
  std::fill(material.begin(), material.end(), 0);
  if (!session) return session.error();
  srtp_ = std::move(*session);
  sender_->start(srtp_, mediaDown_ ? mediaDown_ : down());
  return {};
}

std::optional<SrtpProfile> DtlsSrtpTransport::srtpProfile() const {
  if (!srtp_) return std::nullopt;
  return srtp_->profile();
}

DatagramKind classifyDatagram(std::span<const std::byte> datagram) {
  if (datagram.empty()) return DatagramKind::Other;
  // An RTP or RTCP packet starts with version 2 in its top two bits, giving 128..191; a DTLS
  // handshake record starts with 22.
  const auto first = std::to_integer<unsigned>(datagram[0]);
  if (first >= 20 && first <= 63) return DatagramKind::Dtls;
  if (first >= 128 && first <= 191) return DatagramKind::Media;
  return DatagramKind::Other;
}

void DtlsSrtpTransport::incoming(std::span<const std::byte> datagram) {
  switch (classifyDatagram(datagram)) {
    case DatagramKind::Dtls:
      DtlsTransport::incoming(datagram);
      return;
    case DatagramKind::Other:
      return;  // not ours (RFC 7983 leaves it to other protocols): dropped
    case DatagramKind::Media:
      break;
  }
  if (!srtp_ || finished()) return;  // before the keys, or after the end: nothing to open
  // unprotect() works in place and the input is read-only, hence the copy; the next media datagram
  // overwrites it.
  scratch_.assign(datagram.begin(), datagram.end());
  auto plain = srtp_->unprotect(scratch_);
  if (!plain) {
    // Counts only packets unprotect() refused, not those that came before the keys.
    ++dropped_;
    return;
  }
  if (media_.received) media_.received(std::span(scratch_.data(), plain->size), plain->rtcp);
}

// Only afterHandshake() starts a sender, so one set later would never get the session.
void DtlsSrtpTransport::useMediaSender(std::shared_ptr<MediaSender> sender, Down down) {
  sender_ = std::move(sender);
  mediaDown_ = std::move(down);
}

}  // namespace kelto::rtc
