// What one section of a description asks of a transport of ours, read the same way from an
// offer (createAnswer) and from the answer to our offer (readAnswer): the ICE credentials, the
// strongest fingerprint we support, the candidates, and a data section's SCTP side. Each
// transport attribute may also stand at session level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "rtc/parse/sdp.h"

namespace kelto::rtc::sdp_transport {

// The SCTP port of a data section without a=sctp-port, and the one we always use.
inline constexpr std::uint16_t kDefaultSctpPort = 5000;

bool isRtpProtocol(std::string_view protocol);

// "UDP/DTLS/SCTP webrtc-datachannel" (or over TCP), or the older "DTLS/SCTP <port>" with
// "a=sctpmap:<port> webrtc-datachannel <streams>".
bool isDataSection(const SdpMedia& m);

// A section's ICE credentials and strongest fingerprint into `t`; `kind` ("offer", "answer")
// names the description in the errors.
Status readIceAndFingerprint(const SessionDescription& d, const SdpMedia& m, std::string_view kind,
                             OfferTransport& t);

// The candidates written in a section that ICE can use (mDNS names left out), and its
// end-of-candidates mark.
void readCandidates(const SdpMedia& m, OfferTransport& t);

// The transport a section of an offer asks for: its ICE credentials and fingerprint, our DTLS
// role, its mid and index, and its candidates.
Result<OfferTransport> sectionTransport(const SessionDescription& offer, std::size_t index);

// A data section's side of the association into `t`: its mid, the peer's SCTP port, its form
// and the peer's largest message. `kind` names the description in the error.
Status readDataSection(const SdpMedia& m, std::string_view kind, OfferTransport& t);

}  // namespace kelto::rtc::sdp_transport
