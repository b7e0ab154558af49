#include "rtc/rtcp.h"

#include <algorithm>
#include <cmath>

namespace kelto::rtc {
namespace {

constexpr std::uint8_t kSr = 200;
constexpr std::uint8_t kRr = 201;
constexpr std::uint8_t kSdes = 202;
constexpr std::uint8_t kBye = 203;
constexpr std::uint8_t kRtpfb = 205;
constexpr std::uint8_t kPsfb = 206;

unsigned u8(std::span<const std::byte> b, std::size_t i) {
  return std::to_integer<unsigned>(b[i]);
}
std::uint16_t u16(std::span<const std::byte> b, std::size_t i) {
  return static_cast<std::uint16_t>((u8(b, i) << 8) | u8(b, i + 1));
}
std::uint32_t u24(std::span<const std::byte> b, std::size_t i) {
  return (std::uint32_t{u8(b, i)} << 16) | (std::uint32_t{u8(b, i + 1)} << 8) | u8(b, i + 2);
}
std::uint32_t u32(std::span<const std::byte> b, std::size_t i) {
  return (std::uint32_t{u16(b, i)} << 16) | u16(b, i + 2);
}

// The common header of one packet within a compound.
struct Header {
  bool padding = false;
  std::uint8_t count = 0;  // reception report count, source count or feedback format
  std::uint8_t type = 0;
  std::span<const std::byte> body;  // after the 4-byte header, padding removed
};

Result<Header> parseHeader(std::span<const std::byte> data, std::size_t& consumed) {
  if (data.size() < 4) return makeError("rtcp header cut");
  unsigned b0 = u8(data, 0);
  if ((b0 >> 6) != 2) return makeError("rtcp version not 2");
  std::size_t size = (std::size_t{u16(data, 2)} + 1) * 4;
  if (size > data.size()) return makeError("rtcp length exceeds data");
  Header h;
  h.padding = (b0 & 0x20) != 0;
  h.count = static_cast<std::uint8_t>(b0 & 0x1f);
  h.type = static_cast<std::uint8_t>(u8(data, 1));
  std::size_t end = size;
  if (h.padding) {
    std::size_t pad = u8(data, size - 1);
    if (pad == 0 || pad > size - 4) return makeError("rtcp padding invalid");
    end -= pad;
  }
  h.body = data.subspan(4, end - 4);
  consumed = size;
  return h;
}

RtcpReportBlock readBlock(std::span<const std::byte> b, std::size_t i) {
  RtcpReportBlock r;
  r.ssrc = u32(b, i);
  r.fractionLost = static_cast<std::uint8_t>(u8(b, i + 4));
  r.totalLost = u24(b, i + 5);
  r.lastSequenceNumber = u32(b, i + 8);
  r.jitter = u32(b, i + 12);
  r.lastSenderReport = u32(b, i + 16);
  r.delaySinceLastSR = u32(b, i + 20);
  return r;
}

Result<std::vector<RtcpReportBlock>> readBlocks(std::span<const std::byte> b, std::size_t at,
                                                std::size_t count) {
  if (b.size() < at + 24 * count) return makeError("rtcp report blocks cut");
  std::vector<RtcpReportBlock> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    out.push_back(readBlock(b, at + 24 * i));
  return out;
}

Result<RtcpMessage> parseSr(const Header& h) {
  if (h.body.size() < 24) return makeError("rtcp sender report too short");
  RtcpSr sr;
  sr.ssrc = u32(h.body, 0);
  sr.ntpTime = (std::uint64_t{u32(h.body, 4)} << 32) | u32(h.body, 8);
  sr.rtpTime = u32(h.body, 12);
  sr.packetCount = u32(h.body, 16);
  sr.octetCount = u32(h.body, 20);
  auto blocks = readBlocks(h.body, 24, h.count);
  if (!blocks) return blocks.error();
  sr.reports = std::move(*blocks);
  return RtcpMessage{std::move(sr)};
}

Result<RtcpMessage> parseRr(const Header& h) {
  if (h.body.size() < 4) return makeError("rtcp receiver report too short");
  RtcpRr rr;
  rr.ssrc = u32(h.body, 0);
  auto blocks = readBlocks(h.body, 4, h.count);
  if (!blocks) return blocks.error();
  rr.reports = std::move(*blocks);
  return RtcpMessage{std::move(rr)};
}

Result<RtcpMessage> parseSdes(const Header& h) {
  RtcpSdes sdes;
  std::span<const std::byte> b = h.body;
  std::size_t at = 0;
  for (std::size_t c = 0; c < h.count; ++c) {
    if (b.size() < at + 4) return makeError("rtcp sdes chunk cut");
    RtcpSdes::Chunk chunk;
    chunk.ssrc = u32(b, at);
    at += 4;
    for (;;) {
      if (at >= b.size()) return makeError("rtcp sdes items cut");
      unsigned type = u8(b, at);
      if (type == 0) {
        at = (at + 4) / 4 * 4;  // the end item and padding to the next word
        break;
      }
      if (at + 2 > b.size()) return makeError("rtcp sdes item cut");
      std::size_t len = u8(b, at + 1);
      if (at + 2 + len > b.size()) return makeError("rtcp sdes item cut");
      if (type == 1) {
        chunk.cname.assign(reinterpret_cast<const char*>(b.data() + at + 2), len);
      }
      at += 2 + len;
    }
    sdes.chunks.push_back(std::move(chunk));
  }
  return RtcpMessage{std::move(sdes)};
}

Result<RtcpMessage> parseBye(const Header& h) {
  RtcpBye bye;
  std::size_t at = 4 * std::size_t{h.count};
  if (h.body.size() < at) return makeError("rtcp bye cut");
  for (std::size_t i = 0; i < h.count; ++i)
    bye.ssrcs.push_back(u32(h.body, 4 * i));
  if (at < h.body.size()) {
    std::size_t len = u8(h.body, at);
    if (at + 1 + len > h.body.size()) return makeError("rtcp bye reason cut");
    bye.reason.assign(reinterpret_cast<const char*>(h.body.data() + at + 1), len);
  }
  return RtcpMessage{std::move(bye)};
}

Result<RtcpMessage> parseNack(const Header& h) {
  RtcpNack nack;
  nack.senderSsrc = u32(h.body, 0);
  nack.mediaSsrc = u32(h.body, 4);
  if (h.body.size() < 12) return makeError("rtcp nack without entries");
  for (std::size_t at = 8; at + 4 <= h.body.size(); at += 4) {
    std::uint16_t pid = u16(h.body, at);
    std::uint16_t blp = u16(h.body, at + 2);
    nack.lost.push_back(pid);
    for (int bit = 0; bit < 16; ++bit) {
      if (blp & (1u << bit)) nack.lost.push_back(static_cast<std::uint16_t>(pid + bit + 1));
    }
  }
  return RtcpMessage{std::move(nack)};
}

// Transport-wide feedback (draft-holmer-rmcat-transport-wide-cc-extensions-01, section 3.1),
// after the sender and media SSRCs:
//
//   base sequence number (16) | packet status count (16)
//   reference time (24, signed, 64 ms)    | feedback packet count (8)
//   packet chunks (16 bits each) ...  | receive deltas (8 or 16 bits each) ... | zero padding
//
// A chunk is a run (0, status (2), length (13)), a vector of 14 one-bit statuses (1, 0, ...)
// or of 7 two-bit statuses (1, 1, ...). Status 0: not received; 1: received, one-byte delta;
// 2: received, two-byte signed delta (both in 250 us); 3: reserved.
//
// The status count is the sender's word, and a run of 13 bits can stand for 8191 statuses in
// two bytes: the chunks are first walked without expanding anything, checking that they reach
// the count and that the deltas their statuses need are there, and only a packet that carries
// all of that has its statuses made, exactly the counted number.

// Calls fn(status, n) for each group of n statuses the chunks at b[16...] give, up to
// `count` statuses in all; returns the offset after the last chunk used.
template <class Fn>
Result<std::size_t> walkTransportCcChunks(std::span<const std::byte> b, std::size_t count,
                                          Fn&& fn) {
  std::size_t at = 16;
  std::size_t seen = 0;
  while (seen < count) {
    if (at + 2 > b.size()) return makeError("rtcp transport-cc chunks cut");
    const std::uint16_t chunk = u16(b, at);
    at += 2;
    const std::size_t left = count - seen;
    if ((chunk & 0x8000) == 0) {
      const std::size_t run = chunk & 0x1fff;
      if (run == 0) return makeError("rtcp transport-cc empty run");
      const std::size_t n = std::min(run, left);
      if (Status s = fn(static_cast<unsigned>((chunk >> 13) & 0x3), n); !s) return s.error();
      seen += n;
      continue;
    }
    const bool twoBit = (chunk & 0x4000) != 0;
    const int width = twoBit ? 2 : 1;
    const std::size_t n = std::min<std::size_t>(twoBit ? 7 : 14, left);
    for (std::size_t k = 0; k < n; ++k) {
      const int shift = (twoBit ? 12 : 13) - width * static_cast<int>(k);
      if (Status s = fn((chunk >> shift) & (twoBit ? 0x3u : 0x1u), 1); !s) return s.error();
    }
    seen += n;
  }
  return at;
}

std::size_t transportCcDeltaSize(unsigned status) {
  return status == 1 ? 1 : status == 2 ? 2 : 0;
}

Result<RtcpMessage> parseTransportCc(const Header& h) {
  std::span<const std::byte> b = h.body;
  if (b.size() < 16) return makeError("rtcp transport-cc too short");
  RtcpTransportCc fb;
  fb.senderSsrc = u32(b, 0);
  fb.mediaSsrc = u32(b, 4);
  fb.baseSequenceNumber = u16(b, 8);
  const std::size_t statusCount = u16(b, 10);
  std::uint32_t ref = u24(b, 12);
  fb.referenceTime = (ref & 0x800000) ? static_cast<std::int32_t>(ref) - 0x1000000
                                      : static_cast<std::int32_t>(ref);
  fb.feedbackCount = static_cast<std::uint8_t>(u8(b, 15));

  // First walk: nothing is made; the chunks must reach the count, with no reserved status.
  std::size_t deltaBytes = 0;
  auto end = walkTransportCcChunks(b, statusCount, [&](unsigned status, std::size_t n) -> Status {
    if (status == 3) return makeError("rtcp transport-cc reserved symbol");
    deltaBytes += n * transportCcDeltaSize(status);
    return {};
  });
  if (!end) return end.error();
  if (deltaBytes > b.size() - *end) return makeError("rtcp transport-cc deltas cut");

  // Second walk: the statuses, each received one with its delta, all known to be present.
  fb.packets.reserve(statusCount);
  std::size_t at = *end;
  auto made = walkTransportCcChunks(b, statusCount, [&](unsigned status, std::size_t n) -> Status {
    for (std::size_t i = 0; i < n; ++i) {
      RtcpTransportCc::Status s;
      s.sequenceNumber = static_cast<std::uint16_t>(fb.baseSequenceNumber + fb.packets.size());
      if (status == 1) {
        s.received = true;
        s.deltaUs = static_cast<std::int32_t>(u8(b, at)) * 250;
      } else if (status == 2) {
        s.received = true;
        s.deltaUs = static_cast<std::int32_t>(static_cast<std::int16_t>(u16(b, at))) * 250;
      }
      at += transportCcDeltaSize(status);
      fb.packets.push_back(s);
    }
    return {};
  });
  if (!made) return made.error();
  return RtcpMessage{std::move(fb)};
}

Result<RtcpMessage> parseRtpfb(const Header& h) {
  if (h.body.size() < 8) return makeError("rtcp feedback too short");
  if (h.count == 1) return parseNack(h);
  if (h.count == 15) return parseTransportCc(h);
  return RtcpMessage{RtcpUnknown{h.type, h.count}};
}

Result<RtcpMessage> parseRemb(const Header& h) {
  std::span<const std::byte> b = h.body;
  if (b.size() < 16) return makeError("rtcp remb too short");
  RtcpRembPacket remb;
  remb.senderSsrc = u32(b, 0);
  std::size_t n = u8(b, 12);
  unsigned exp = u8(b, 13) >> 2;
  std::uint32_t mantissa = ((u8(b, 13) & 0x3u) << 16) | u16(b, 14);
  remb.bitrate = std::ldexp(static_cast<double>(mantissa), static_cast<int>(exp));
  if (b.size() < 16 + 4 * n) return makeError("rtcp remb ssrcs cut");
  for (std::size_t i = 0; i < n; ++i)
    remb.ssrcs.push_back(u32(b, 16 + 4 * i));
  return RtcpMessage{std::move(remb)};
}

Result<RtcpMessage> parsePsfb(const Header& h) {
  std::span<const std::byte> b = h.body;
  if (b.size() < 8) return makeError("rtcp feedback too short");
  std::uint32_t sender = u32(b, 0);
  std::uint32_t media = u32(b, 4);
  switch (h.count) {
    case 1:
      return RtcpMessage{RtcpPliPacket{sender, media}};
    case 4: {
      if ((b.size() - 8) % 8 != 0) return makeError("rtcp fir entries cut");
      RtcpFirPacket fir{sender, media, {}};
      for (std::size_t at = 8; at + 8 <= b.size(); at += 8) {
        fir.entries.push_back({u32(b, at), static_cast<std::uint8_t>(u8(b, at + 4))});
      }
      return RtcpMessage{std::move(fir)};
    }
    case 15:
      if (b.size() >= 12 && u32(b, 8) == 0x52454d42) return parseRemb(h);  // "REMB"
      break;
    default:
      break;
  }
  return RtcpMessage{RtcpUnknown{h.type, h.count}};
}

void put16(std::vector<std::byte>& out, std::uint16_t v) {
  out.push_back(std::byte(v >> 8));
  out.push_back(std::byte(v & 0xff));
}
void put32(std::vector<std::byte>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
}
// Starts a packet; returns where its header is, for finish().
std::size_t begin(std::vector<std::byte>& out, unsigned count, std::uint8_t type) {
  std::size_t at = out.size();
  out.push_back(std::byte(0x80 | (count & 0x1f)));
  out.push_back(std::byte(type));
  put16(out, 0);
  return at;
}
// Pads to a whole word and writes the length.
void finish(std::vector<std::byte>& out, std::size_t at) {
  while ((out.size() - at) % 4 != 0)
    out.push_back(std::byte{0});
  auto words = static_cast<std::uint16_t>((out.size() - at) / 4 - 1);
  out[at + 2] = std::byte(words >> 8);
  out[at + 3] = std::byte(words & 0xff);
}
void putBlock(std::vector<std::byte>& out, const RtcpReportBlock& r) {
  put32(out, r.ssrc);
  put32(out, (std::uint32_t{r.fractionLost} << 24) | (r.totalLost & 0xffffff));
  put32(out, r.lastSequenceNumber);
  put32(out, r.jitter);
  put32(out, r.lastSenderReport);
  put32(out, r.delaySinceLastSR);
}

}  // namespace

Result<std::vector<RtcpMessage>> parseRtcp(std::span<const std::byte> data) {
  std::vector<RtcpMessage> out;
  if (data.empty()) return makeError("rtcp packet empty");
  while (!data.empty()) {
    if (out.size() == kMaxRtcpPackets) return makeError("rtcp compound too long");
    std::size_t consumed = 0;
    auto h = parseHeader(data, consumed);
    if (!h) return h.error();
    Result<RtcpMessage> m = RtcpMessage{RtcpUnknown{h->type, h->count}};
    switch (h->type) {
      case kSr:
        m = parseSr(*h);
        break;
      case kRr:
        m = parseRr(*h);
        break;
      case kSdes:
        m = parseSdes(*h);
        break;
      case kBye:
        m = parseBye(*h);
        break;
      case kRtpfb:
        m = parseRtpfb(*h);
        break;
      case kPsfb:
        m = parsePsfb(*h);
        break;
      default:
        break;
    }
    if (!m) return m.error();
    out.push_back(std::move(*m));
    data = data.subspan(consumed);
  }
  return out;
}

media::RtcpPacket toFeedback(const RtcpMessage& m) {
  struct Visitor {
    media::RtcpPacket operator()(const RtcpSr& p) const {
      return media::RtcpSenderReport{p.ssrc, p.reports};
    }
    media::RtcpPacket operator()(const RtcpRr& p) const {
      return media::RtcpReceiverReport{p.ssrc, p.reports};
    }
    media::RtcpPacket operator()(const RtcpSdes&) const { return media::RtcpOther{kSdes}; }
    media::RtcpPacket operator()(const RtcpBye&) const { return media::RtcpOther{kBye}; }
    media::RtcpPacket operator()(const RtcpPliPacket& p) const { return p; }
    media::RtcpPacket operator()(const RtcpFirPacket& p) const { return p; }
    media::RtcpPacket operator()(const RtcpRembPacket& p) const { return p; }
    media::RtcpPacket operator()(const RtcpNack&) const { return media::RtcpOther{kRtpfb}; }
    media::RtcpPacket operator()(const RtcpTransportCc&) const { return media::RtcpOther{kRtpfb}; }
    media::RtcpPacket operator()(const RtcpUnknown& p) const {
      return media::RtcpOther{p.packetType};
    }
  };
  return std::visit(Visitor{}, m);
}

void appendSr(std::vector<std::byte>& out, const RtcpSr& sr) {
  std::size_t at = begin(out, static_cast<unsigned>(sr.reports.size()), kSr);
  put32(out, sr.ssrc);
  put32(out, static_cast<std::uint32_t>(sr.ntpTime >> 32));
  put32(out, static_cast<std::uint32_t>(sr.ntpTime & 0xffffffff));
  put32(out, sr.rtpTime);
  put32(out, sr.packetCount);
  put32(out, sr.octetCount);
  for (const auto& r : sr.reports)
    putBlock(out, r);
  finish(out, at);
}

void appendRr(std::vector<std::byte>& out, const RtcpRr& rr) {
  std::size_t at = begin(out, static_cast<unsigned>(rr.reports.size()), kRr);
  put32(out, rr.ssrc);
  for (const auto& r : rr.reports)
    putBlock(out, r);
  finish(out, at);
}

void appendSdesCname(std::vector<std::byte>& out, std::uint32_t ssrc, std::string_view cname) {
  std::size_t at = begin(out, 1, kSdes);
  put32(out, ssrc);
  out.push_back(std::byte{1});
  auto len = std::min<std::size_t>(cname.size(), 255);
  out.push_back(std::byte(len));
  for (std::size_t i = 0; i < len; ++i)
    out.push_back(std::byte(cname[i]));
  out.push_back(std::byte{0});  // end of items; finish() pads the chunk
  finish(out, at);
}

void appendPli(std::vector<std::byte>& out, const RtcpPliPacket& pli) {
  std::size_t at = begin(out, 1, kPsfb);
  put32(out, pli.senderSsrc);
  put32(out, pli.mediaSsrc);
  finish(out, at);
}

void appendRemb(std::vector<std::byte>& out, const RtcpRembPacket& remb) {
  std::size_t at = begin(out, 15, kPsfb);
  put32(out, remb.senderSsrc);
  put32(out, 0);
  put32(out, 0x52454d42);
  double bitrate = remb.bitrate < 0 ? 0 : remb.bitrate;
  unsigned exp = 0;
  while (bitrate >= (1 << 18) && exp < 63) {
    bitrate /= 2;
    ++exp;
  }
  auto mantissa = static_cast<std::uint32_t>(bitrate);
  auto n = std::min<std::size_t>(remb.ssrcs.size(), 255);
  out.push_back(std::byte(n));
  out.push_back(std::byte((exp << 2) | (mantissa >> 16)));
  put16(out, static_cast<std::uint16_t>(mantissa & 0xffff));
  for (std::size_t i = 0; i < n; ++i)
    put32(out, remb.ssrcs[i]);
  finish(out, at);
}

void appendNack(std::vector<std::byte>& out, const RtcpNack& nack) {
  std::size_t at = begin(out, 1, kRtpfb);
  put32(out, nack.senderSsrc);
  put32(out, nack.mediaSsrc);
  std::size_t i = 0;
  while (i < nack.lost.size()) {
    std::uint16_t pid = nack.lost[i++];
    std::uint16_t blp = 0;
    while (i < nack.lost.size()) {
      auto diff = static_cast<std::uint16_t>(nack.lost[i] - pid);
      if (diff == 0) {
        ++i;
        continue;
      }
      if (diff > 16) break;
      blp = static_cast<std::uint16_t>(blp | (1u << (diff - 1)));
      ++i;
    }
    put16(out, pid);
    put16(out, blp);
  }
  finish(out, at);
}

void appendTransportCc(std::vector<std::byte>& out, const RtcpTransportCc& fb) {
  std::size_t at = begin(out, 15, kRtpfb);
  put32(out, fb.senderSsrc);
  put32(out, fb.mediaSsrc);
  put16(out, fb.baseSequenceNumber);
  put16(out, static_cast<std::uint16_t>(fb.packets.size()));
  auto ref = static_cast<std::uint32_t>(fb.referenceTime) & 0xffffff;
  out.push_back(std::byte(ref >> 16));
  out.push_back(std::byte((ref >> 8) & 0xff));
  out.push_back(std::byte(ref & 0xff));
  out.push_back(std::byte(fb.feedbackCount));
  auto symbolOf = [](const RtcpTransportCc::Status& s) -> unsigned {
    if (!s.received) return 0;
    std::int32_t units = s.deltaUs / 250;
    return units >= 0 && units <= 255 ? 1 : 2;
  };
  // Two-bit status vector chunks, seven statuses each.
  for (std::size_t i = 0; i < fb.packets.size(); i += 7) {
    unsigned chunk = 0xC000;
    for (std::size_t k = 0; k < 7; ++k) {
      unsigned symbol = i + k < fb.packets.size() ? symbolOf(fb.packets[i + k]) : 0;
      chunk |= symbol << (12 - 2 * k);
    }
    put16(out, static_cast<std::uint16_t>(chunk));
  }
  for (const auto& s : fb.packets) {
    unsigned symbol = symbolOf(s);
    std::int32_t units = s.deltaUs / 250;
    if (symbol == 1) {
      out.push_back(std::byte(units));
    } else if (symbol == 2) {
      put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(units)));
    }
  }
  finish(out, at);
}

}  // namespace kelto::rtc
