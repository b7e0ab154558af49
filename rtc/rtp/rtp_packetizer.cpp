#include "rtc/rtp/rtp_packetizer.h"

#include <algorithm>

#include "media/annexb.h"

namespace kelto::rtc {
namespace {

unsigned u8(std::byte b) {
  return std::to_integer<unsigned>(b);
}

// Holds one payload back so that the frame's last one can carry `last`.
class Lookahead {
 public:
  explicit Lookahead(const PayloadSink& sink) : sink_(sink) {}

  Status push(std::span<const std::byte> prefix, std::span<const std::byte> body) {
    if (auto s = flush(false); !s) return s;
    prefixSize_ = prefix.size();
    std::copy(prefix.begin(), prefix.end(), prefix_.begin());
    body_ = body;
    pending_ = true;
    return {};
  }
  // Hands out the held payload, if any.
  Status flush(bool last) {
    if (!pending_) return {};
    pending_ = false;
    return sink_(RtpPayload{std::span(prefix_.data(), prefixSize_), body_}, last);
  }

 private:
  const PayloadSink& sink_;
  std::array<std::byte, 2> prefix_{};
  std::size_t prefixSize_ = 0;
  std::span<const std::byte> body_;
  bool pending_ = false;
};

}  // namespace

std::unique_ptr<Packetizer> makePacketizer(media::VideoCodec codec) {
  switch (codec) {
    case media::VideoCodec::vp8:
      return std::make_unique<Vp8Packetizer>();
    case media::VideoCodec::h264:
      return std::make_unique<H264Packetizer>();
  }
  return nullptr;
}

Status Vp8Packetizer::packetize(std::span<const std::byte> frame, std::size_t maxPayload,
                                const PayloadSink& sink) {
  if (maxPayload < 2) return makeError("rtp payload size too small");
  if (frame.empty()) return {};
  static constexpr std::array<std::byte, 1> kFirst{std::byte{0x10}};
  static constexpr std::array<std::byte, 1> kNext{std::byte{0x00}};
  std::size_t chunk = maxPayload - 1;
  for (std::size_t at = 0; at < frame.size(); at += chunk) {
    std::size_t n = std::min(chunk, frame.size() - at);
    RtpPayload p{at == 0 ? std::span<const std::byte>(kFirst) : std::span<const std::byte>(kNext),
                 frame.subspan(at, n)};
    if (auto s = sink(p, at + n == frame.size()); !s) return s;
  }
  return {};
}

std::vector<std::span<const std::byte>> splitAnnexB(std::span<const std::byte> data) {
  std::vector<std::span<const std::byte>> out;
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data.data()),
                                            data.size());
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  for (std::ptrdiff_t k; (k = media::annexb::findStartCode(bytes, i)) >= 0;) {
    const auto at = static_cast<std::size_t>(k);
    if (start != std::string_view::npos) {
      std::size_t end = at;
      while (end > start && bytes[end - 1] == 0)
        --end;  // trailing zero bytes belong to the next start code
      if (end > start) out.push_back(data.subspan(start, end - start));
    }
    i = at + static_cast<std::size_t>(media::annexb::startCodeLen(bytes.subspan(at)));
    start = i;
  }
  if (start == std::string_view::npos) {
    if (!data.empty()) out.push_back(data);  // a bare NAL unit
  } else if (start < data.size()) {
    out.push_back(data.subspan(start));
  }
  return out;
}

Status H264Packetizer::packetize(std::span<const std::byte> frame, std::size_t maxPayload,
                                 const PayloadSink& sink) {
  if (maxPayload < 3) return makeError("rtp payload size too small");
  Lookahead out(sink);
  std::span<const std::byte> sps;
  std::span<const std::byte> pps;
  // Parameter sets go out as one STAP-A when they fit together, else one by one.
  auto flushParameterSets = [&]() -> Status {
    if (sps.empty() && pps.empty()) return {};
    std::size_t stapSize =
        1 + (sps.empty() ? 0 : 2 + sps.size()) + (pps.empty() ? 0 : 2 + pps.size());
    if (!sps.empty() && !pps.empty() && stapSize <= maxPayload) {
      if (auto s = out.flush(false); !s) return s;
      stap_.clear();
      unsigned nri = std::max(u8(sps[0]) & 0x60, u8(pps[0]) & 0x60);
      stap_.push_back(std::byte(nri | 24));
      for (auto nal : {sps, pps}) {
        stap_.push_back(std::byte(nal.size() >> 8));
        stap_.push_back(std::byte(nal.size() & 0xff));
        stap_.insert(stap_.end(), nal.begin(), nal.end());
      }
      if (auto s = out.push({}, stap_); !s) return s;
    } else {
      for (auto nal : {sps, pps}) {
        if (nal.empty()) continue;
        if (nal.size() > maxPayload) return makeError("h264 parameter set too large");
        if (auto s = out.push({}, nal); !s) return s;
      }
    }
    sps = {};
    pps = {};
    return {};
  };
  for (auto nal : splitAnnexB(frame)) {
    unsigned type = u8(nal[0]) & 0x1f;
    if (type == 9 || type == 12) continue;  // access unit delimiter, filler data
    if (type == 7) {
      sps = nal;
      continue;
    }
    if (type == 8) {
      pps = nal;
      continue;
    }
    if (auto s = flushParameterSets(); !s) return s;
    if (nal.size() <= maxPayload) {
      if (auto s = out.push({}, nal); !s) return s;
      continue;
    }
    // FU-A: the NAL header's F and NRI bits with type 28, then S/E bits and the NAL type.
    unsigned header = u8(nal[0]);
    std::span<const std::byte> rest = nal.subspan(1);
    std::size_t chunk = maxPayload - 2;
    for (std::size_t at = 0; at < rest.size(); at += chunk) {
      std::size_t n = std::min(chunk, rest.size() - at);
      unsigned fuHeader = type;
      if (at == 0) fuHeader |= 0x80;
      if (at + n == rest.size()) fuHeader |= 0x40;
      std::array<std::byte, 2> prefix{std::byte((header & 0xe0) | 28), std::byte(fuHeader)};
      if (auto s = out.push(prefix, rest.subspan(at, n)); !s) return s;
    }
  }
  if (auto s = flushParameterSets(); !s) return s;
  return out.flush(true);
}

Status Vp8Depacketizer::push(std::span<const std::byte> payload) {
  if (payload.empty()) return makeError("vp8 payload empty");
  std::size_t at = 1;
  unsigned d = u8(payload[0]);
  if (d & 0x80) {  // extended control bits
    if (payload.size() < 2) return makeError("vp8 descriptor cut");
    unsigned x = u8(payload[1]);
    at = 2;
    if (x & 0x80) {  // picture id
      if (payload.size() < at + 1) return makeError("vp8 descriptor cut");
      at += (u8(payload[at]) & 0x80) ? 2 : 1;
    }
    if (x & 0x40) ++at;  // TL0PICIDX
    if (x & 0x30) ++at;  // TID/KEYIDX
  }
  if (payload.size() < at) return makeError("vp8 descriptor cut");
  if (d & 0x10) frame_.clear();  // start of a partition: a new frame
  frame_.insert(frame_.end(), payload.begin() + static_cast<std::ptrdiff_t>(at), payload.end());
  return {};
}

std::vector<std::byte> Vp8Depacketizer::take() {
  return std::exchange(frame_, {});
}

void H264Depacketizer::startNal() {
  for (std::byte b : {std::byte{0}, std::byte{0}, std::byte{0}, std::byte{1}})
    frame_.push_back(b);
}

Status H264Depacketizer::push(std::span<const std::byte> payload) {
  if (payload.empty()) return makeError("h264 payload empty");
  unsigned type = u8(payload[0]) & 0x1f;
  if (type >= 1 && type <= 23) {
    inFragment_ = false;
    startNal();
    frame_.insert(frame_.end(), payload.begin(), payload.end());
    return {};
  }
  if (type == 24) {
    std::size_t at = 1;
    while (at < payload.size()) {
      if (at + 2 > payload.size()) return makeError("h264 stap-a cut");
      std::size_t n = (u8(payload[at]) << 8) | u8(payload[at + 1]);
      at += 2;
      if (n == 0 || at + n > payload.size()) return makeError("h264 stap-a cut");
      startNal();
      frame_.insert(frame_.end(), payload.begin() + static_cast<std::ptrdiff_t>(at),
                    payload.begin() + static_cast<std::ptrdiff_t>(at + n));
      at += n;
    }
    inFragment_ = false;
    return {};
  }
  if (type == 28) {
    if (payload.size() < 2) return makeError("h264 fu-a cut");
    unsigned fu = u8(payload[1]);
    if (fu & 0x80) {
      startNal();
      frame_.push_back(std::byte((u8(payload[0]) & 0xe0) | (fu & 0x1f)));
      inFragment_ = true;
    } else if (!inFragment_) {
      return makeError("h264 fu-a without start");
    }
    frame_.insert(frame_.end(), payload.begin() + 2, payload.end());
    if (fu & 0x40) inFragment_ = false;
    return {};
  }
  return makeError("h264 packet type not supported");
}

std::vector<std::byte> H264Depacketizer::take() {
  inFragment_ = false;
  return std::exchange(frame_, {});
}

}  // namespace kelto::rtc
