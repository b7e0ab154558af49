#include "rtc/parse/dcep.h"

namespace kelto::rtc::dcep {
namespace {

std::uint16_t read16(std::span<const std::byte> d, std::size_t at) {
  return static_cast<std::uint16_t>((std::to_integer<unsigned>(d[at]) << 8) |
                                    std::to_integer<unsigned>(d[at + 1]));
}

std::uint32_t read32(std::span<const std::byte> d, std::size_t at) {
  return (std::uint32_t(read16(d, at)) << 16) | read16(d, at + 2);
}

void put16(std::vector<std::byte>& out, std::uint16_t v) {
  out.push_back(std::byte(v >> 8));
  out.push_back(std::byte(v & 0xff));
}

}  // namespace

Result<Message> parse(std::span<const std::byte> data) {
  if (data.empty()) return makeError("empty dcep message");
  auto type = std::to_integer<std::uint8_t>(data[0]);
  if (type == kMessageAck) {
    if (data.size() != 1) return makeError("malformed dcep ack");
    return Message(Ack{});
  }
  if (type != kMessageOpen) return makeError("unknown dcep message");
  constexpr std::size_t kHeader = 12;
  if (data.size() < kHeader) return makeError("dcep open too short");
  auto channelType = std::to_integer<std::uint8_t>(data[1]);
  Open open;
  open.ordered = (channelType & 0x80) == 0;
  switch (channelType & 0x7f) {
    case 0x00:
      open.reliability = Reliability::Reliable;
      break;
    case 0x01:
      open.reliability = Reliability::Rexmit;
      break;
    case 0x02:
      open.reliability = Reliability::Timed;
      break;
    default:
      return makeError("unknown dcep channel type");
  }
  open.priority = read16(data, 2);
  open.reliabilityParameter = read32(data, 4);
  std::size_t labelLen = read16(data, 8);
  std::size_t protocolLen = read16(data, 10);
  if (data.size() != kHeader + labelLen + protocolLen)
    return makeError("dcep open length mismatch");
  auto chars = [&](std::size_t at, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(data.data() + at), n);
  };
  open.label = chars(kHeader, labelLen);
  open.protocol = chars(kHeader + labelLen, protocolLen);
  return Message(std::move(open));
}

std::vector<std::byte> encodeOpen(const Open& open) {
  std::vector<std::byte> out;
  out.reserve(12 + open.label.size() + open.protocol.size());
  out.push_back(std::byte{kMessageOpen});
  out.push_back(std::byte(static_cast<std::uint8_t>(open.reliability) | (open.ordered ? 0 : 0x80)));
  put16(out, open.priority);
  put16(out, static_cast<std::uint16_t>(open.reliabilityParameter >> 16));
  put16(out, static_cast<std::uint16_t>(open.reliabilityParameter & 0xffff));
  put16(out, static_cast<std::uint16_t>(std::min<std::size_t>(open.label.size(), 0xffff)));
  put16(out, static_cast<std::uint16_t>(std::min<std::size_t>(open.protocol.size(), 0xffff)));
  for (char c : open.label.substr(0, 0xffff))
    out.push_back(std::byte(c));
  for (char c : open.protocol.substr(0, 0xffff))
    out.push_back(std::byte(c));
  return out;
}

std::vector<std::byte> encodeAck() {
  return {std::byte{kMessageAck}};
}

}  // namespace kelto::rtc::dcep
