// Packetizers and depacketizers: VP8 and H.264 round trips within the MTU, Annex B
// splitting, malformed payloads.
#include "rtc/rtp/rtp_packetizer.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/rtc/media_test_util.h"

using namespace kelto;
using namespace kelto::rtc;
using namespace kelto::rtc_test;
using namespace std::chrono_literals;

// Cuts each frame into payloads of at most 1188 bytes, checks them and joins them again. With a
// one-byte descriptor, 1187 frame bytes fit in one payload and 1188 need a second, so the sizes
// sit on both sides of that edge.
TEST(Packetizer, Vp8RoundTripsAndRespectsTheMtu) {
  for (std::size_t size : {1u, 1187u, 1188u, 5000u, 70000u, 300000u}) {
    Vp8Packetizer p;
    auto frame = randomBytes(size, static_cast<unsigned>(size));
    std::vector<bool> last;
    auto payloads = packetizeAll(p, frame, 1188, &last);
    ASSERT_FALSE(payloads.empty());
    Vp8Depacketizer d;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      EXPECT_LE(payloads[i].size(), 1188u);
      // 0x10 is the descriptor's start bit, set on the frame's first payload alone; neither value
      // announces an extension byte.
      EXPECT_EQ(payloads[i][0], std::byte(i == 0 ? 0x10 : 0x00));
      EXPECT_EQ(last[i], i + 1 == payloads.size());
      ASSERT_TRUE(d.push(payloads[i]).ok());
    }
    EXPECT_EQ(d.take(), frame) << size;
  }
}

// Wraps the units in start codes, packetizes the frame and compares the rejoined result with a
// separately built expectation. STAP-A must appear exactly when parameter sets are present, FU-A
// exactly when a unit exceeds 1180 bytes.
TEST(Packetizer, H264UsesStapAForParameterSetsAndFuAForLargeUnits) {
  const std::vector<std::byte> sc4 = bytes({0, 0, 0, 1});
  const std::vector<std::byte> sc3 = bytes({0, 0, 1});
  struct Case {
    const char* name;
    std::vector<std::vector<std::byte>> nals;
    bool threeByteStartCodes;
  } cases[] = {
      {"idr with parameter sets",
       {nal(0x09, 2, 1), nal(0x67, 20, 2), nal(0x68, 6, 3), nal(0x65, 90000, 4)},
       false},
      {"small slices", {nal(0x41, 300, 5), nal(0x41, 500, 6)}, true},
      {"exactly the payload size", {nal(0x41, 1180, 7)}, false},
      {"one over", {nal(0x41, 1181, 8)}, false},
      {"large frame", {nal(0x67, 20, 9), nal(0x68, 6, 10), nal(0x65, 200000, 11)}, true},
  };
  for (const auto& c : cases) {
    std::vector<std::byte> frame;
    std::vector<std::byte> expected;
    for (const auto& n : c.nals) {
      const auto& sc = c.threeByteStartCodes ? sc3 : sc4;
      frame.insert(frame.end(), sc.begin(), sc.end());
      frame.insert(frame.end(), n.begin(), n.end());
      if ((std::to_integer<int>(n[0]) & 0x1f) == 9) continue;  // delimiters are left out
      // The depacketizer writes four-byte start codes whatever the input had, so the expectation
      // uses sc4 even for frames built with sc3.
      expected.insert(expected.end(), sc4.begin(), sc4.end());
      expected.insert(expected.end(), n.begin(), n.end());
    }
    H264Packetizer p;
    std::vector<bool> last;
    auto payloads = packetizeAll(p, frame, 1180, &last);
    H264Depacketizer d;
    bool sawStap = false;
    bool sawFu = false;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      EXPECT_LE(payloads[i].size(), 1180u) << c.name;
      EXPECT_EQ(last[i], i + 1 == payloads.size()) << c.name;
      // The low five bits hold the type: 24 is STAP-A and 28 is FU-A.
      int type = std::to_integer<int>(payloads[i][0]) & 0x1f;
      sawStap |= type == 24;
      sawFu |= type == 28;
      ASSERT_TRUE(d.push(payloads[i]).ok()) << c.name;
    }
    EXPECT_EQ(d.take(), expected) << c.name;
    // The SPS (0x67) comes first or right after a delimiter, so two units are enough to look at.
    // The small slices would fit together in 1180 bytes, yet must not produce a STAP-A.
    bool hasParams = std::to_integer<int>(c.nals[0][0]) == 0x67 ||
                     (c.nals.size() > 1 && std::to_integer<int>(c.nals[1][0]) == 0x67);
    EXPECT_EQ(sawStap, hasParams) << c.name;
    bool large = false;
    for (const auto& n : c.nals)
      large |= n.size() > 1180;
    EXPECT_EQ(sawFu, large) << c.name;
  }
}

TEST(Packetizer, SplitAnnexBFindsEveryUnitBetweenStartCodes) {
  struct Case {
    const char* name;
    std::vector<std::byte> data;
    std::vector<std::vector<std::byte>> want;
  } cases[] = {
      {"bare unit", bytes({0x41, 0, 1, 2}), {bytes({0x41, 0, 1, 2})}},
      {"three- and four-byte codes",
       bytes({0, 0, 1, 0x67, 5, 0, 0, 0, 1, 0x68, 6}),
       {bytes({0x67, 5}), bytes({0x68, 6})}},
      {"bytes before the first code are dropped",
       bytes({7, 7, 0, 0, 1, 0x41, 9}),
       {bytes({0x41, 9})}},
      {"trailing zeros belong to the next code",
       bytes({0, 0, 1, 0x41, 0, 0, 0, 0, 0, 1, 0x41}),
       {bytes({0x41}), bytes({0x41})}},
      {"empty units are skipped", bytes({0, 0, 1, 0, 0, 1, 0x41, 3}), {bytes({0x41, 3})}},
      {"a code at the end", bytes({0, 0, 1, 0x41, 3, 0, 0, 1}), {bytes({0x41, 3})}},
      {"zeros without a one",
       bytes({0, 0, 1, 0x41, 0, 0, 2, 0, 0}),
       {bytes({0x41, 0, 0, 2, 0, 0})}},
  };
  for (const auto& c : cases) {
    // Also behind a unit of 40 bytes, where the search runs sixteen bytes at a time.
    for (std::size_t pad : {0, 40}) {
      // Without a leading start code these bytes would run on from the padding and be erased with
      // its unit, so such cases run only unpadded.
      if (pad > 0 && c.data[0] != std::byte{0}) continue;
      std::vector<std::byte> data;
      if (pad > 0) {
        data = bytes({0, 0, 1});
        // The filler is not zero, so it cannot lengthen a start code; the case's own bytes begin
        // at offset 43.
        data.resize(data.size() + pad, std::byte{0x55});
      }
      data.insert(data.end(), c.data.begin(), c.data.end());
      std::vector<std::vector<std::byte>> got;
      for (auto nal : splitAnnexB(data))
        got.emplace_back(nal.begin(), nal.end());
      if (pad > 0 && !got.empty()) got.erase(got.begin());  // the padding's own unit
      EXPECT_EQ(got, c.want) << c.name << ", pad " << pad;
    }
  }
}

TEST(Packetizer, DepacketizersRejectMalformedPayloads) {
  H264Depacketizer h;
  // 0x18 is type 24; its size field 0x0009 asks for nine bytes, and one follows.
  EXPECT_FALSE(h.push(bytes({0x18, 0x00, 0x09, 0x67})).ok()) << "stap-a longer than the data";
  // 0x1c is type 28, and 0x05 has the start bit 0x80 clear, so there is no open unit to continue.
  // The next payload lacks even that second header byte.
  EXPECT_FALSE(h.push(bytes({0x1c, 0x05, 0x01})).ok()) << "fu-a continuation without start";
  EXPECT_FALSE(h.push(bytes({0x1c})).ok());
  EXPECT_FALSE(h.push({}).ok());
  Vp8Depacketizer v;
  EXPECT_FALSE(v.push({}).ok());
  // 0x90 sets the extension bit 0x80, which calls for one more descriptor byte.
  EXPECT_FALSE(v.push(bytes({0x90})).ok()) << "extension byte missing";
}

// ---- RTCP ----
