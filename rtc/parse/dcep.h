// The Data Channel Establishment Protocol (RFC 8832), carried on SCTP with PPID 50.
//
//  DATA_CHANNEL_OPEN:
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |  Message Type |  Channel Type |            Priority           |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                    Reliability Parameter                      |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |         Label Length          |       Protocol Length         |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                 Label (Label Length bytes)                    |
//  |                 Protocol (Protocol Length bytes)              |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
//  DATA_CHANNEL_ACK: one byte, Message Type 0x02.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"

namespace kelto::rtc::dcep {

inline constexpr std::uint32_t kPpidDcep = 50;
inline constexpr std::uint32_t kPpidString = 51;
inline constexpr std::uint32_t kPpidBinary = 53;
inline constexpr std::uint32_t kPpidStringEmpty = 56;
inline constexpr std::uint32_t kPpidBinaryEmpty = 57;

inline constexpr std::uint8_t kMessageAck = 0x02;
inline constexpr std::uint8_t kMessageOpen = 0x03;

enum class Reliability : std::uint8_t {
  Reliable = 0x00,
  Rexmit = 0x01,  // the parameter is the number of retransmissions
  Timed = 0x02,   // the parameter is a lifetime in milliseconds
};

struct Open {
  bool ordered = true;
  Reliability reliability = Reliability::Reliable;
  std::uint16_t priority = 0;
  std::uint32_t reliabilityParameter = 0;
  std::string label;
  std::string protocol;
  bool operator==(const Open&) const = default;
};

struct Ack {
  bool operator==(const Ack&) const = default;
};

using Message = std::variant<Open, Ack>;

// Parses one DCEP message. Unknown message or channel types, lengths that disagree with the
// message's size and trailing bytes are errors.
Result<Message> parse(std::span<const std::byte> data);

std::vector<std::byte> encodeOpen(const Open& open);
std::vector<std::byte> encodeAck();

}  // namespace kelto::rtc::dcep
