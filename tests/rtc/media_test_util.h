// Helpers the media tests share: byte strings, NAL units, a writer that records what it is
// given, a packetizer run to completion, and the SDP fixtures.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "rtc/media/interceptor.h"
#include "rtc/rtp/rtp_packet.h"
#include "rtc/rtp/rtp_packetizer.h"

namespace kelto::rtc_test {

using namespace kelto;
using namespace kelto::rtc;

inline std::vector<std::byte> randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::byte> out(n);
  for (auto& b : out)
    b = std::byte(rng() & 0xff);
  return out;
}

inline std::vector<std::byte> bytes(std::initializer_list<int> v) {
  std::vector<std::byte> out;
  for (int x : v)
    out.push_back(std::byte(x));
  return out;
}

// A NAL unit of a type, with a body free of start-code patterns.
inline std::vector<std::byte> nal(int header, std::size_t size, unsigned seed) {
  auto out = randomBytes(size, seed);
  out[0] = std::byte(header);
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i] == std::byte{0}) out[i] = std::byte{1};
  }
  return out;
}

// Records every packet written, marshalled.
class CaptureWriter final : public RtpWriter {
 public:
  Result<std::size_t> write(const RtpHeader& h, const RtpPayload& p, RtpAttributes& a) override {
    packets.push_back(marshalRtp(h, p));
    retransmissions.push_back(a.retransmission);
    return packets.back().size();
  }
  std::vector<std::vector<std::byte>> packets;
  std::vector<bool> retransmissions;
};

inline std::vector<std::vector<std::byte>> packetizeAll(Packetizer& p,
                                                        std::span<const std::byte> frame,
                                                        std::size_t mtu,
                                                        std::vector<bool>* lastFlags) {
  std::vector<std::vector<std::byte>> out;
  Status s = p.packetize(frame, mtu, [&](const RtpPayload& payload, bool last) -> Status {
    std::vector<std::byte> v(payload.prefix.begin(), payload.prefix.end());
    v.insert(v.end(), payload.body.begin(), payload.body.end());
    out.push_back(std::move(v));
    if (lastFlags) lastFlags->push_back(last);
    return {};
  });
  EXPECT_TRUE(s.ok());
  return out;
}

// A file of tests/rtc/fixtures, whole.
inline std::string fixture(const char* name) {
  std::ifstream in(std::string(KELTO_RTC_FIXTURES) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace kelto::rtc_test
