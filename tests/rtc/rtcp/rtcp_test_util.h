// The RTCP packet tests' shared steps: the header of a buffer that holds exactly one packet,
// and a length field made to cover a packet that a test has cut or extended.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <vector>

#include "rtc/rtp/rtcp/common_header.h"

namespace kelto::rtc_test {

// The common header of `packet`, which must parse and be the only packet in it.
inline rtc::RtcpCommonHeader onlyPacket(std::span<const std::byte> packet) {
  auto h = rtc::parseRtcpHeader(packet);
  EXPECT_TRUE(h.ok()) << (h.ok() ? "" : h.error().message);
  if (!h.ok()) return {};
  EXPECT_TRUE(h->next.empty());
  return *h;
}

// Rewrites the length field of the packet at the start of `packet` to cover all of it.
inline void coverAll(std::vector<std::byte>& packet) {
  const std::size_t words = packet.size() / 4 - 1;
  packet[2] = std::byte(static_cast<unsigned char>(words >> 8));
  packet[3] = std::byte(static_cast<unsigned char>(words & 0xff));
}

}  // namespace kelto::rtc_test
