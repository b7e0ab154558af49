// The answer's video section.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rtc/media/media_peer_connection.h"
#include "tests/rtc/loopback.h"
#include "tests/rtc/media_test_util.h"

using namespace kelto;
using namespace kelto::rtc;
using namespace kelto::rtc_test;
using namespace std::chrono_literals;

// Runs the answering side alone: a loopback connection takes a recorded offer, gets one local
// video track, and the SDP from its `createAnswer` is inspected as text or through `parseSdp`. No
// answer is applied and no peer connects, so only negotiation is exercised. Both tests loop over
// cases and build a new connection for each, in a fixed order: offer, track, answer. The first
// checks what the video section holds and omits; the second puts unusable payload types into the
// offer.
TEST(MediaAnswer, VideoSectionCarriesTheCodecExtensionsMsidAndSsrc) {
  struct Case {
    RtpCodecCapability codec;
    const char* rtpmap;
  } cases[] = {
      {{"video/VP8", 90000, 0, "", {}}, "a=rtpmap:96 VP8/90000"},
      {{"video/H264",
        90000,
        0,
        "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f",
        {}},
       "a=rtpmap:102 H264/90000"},
  };
  for (const auto& c : cases) {
    std::atomic<std::uint64_t> gen{0};
    // Declared before the connection, so destroyed after it, even when an ASSERT returns early:
    // the candidate hook appends here by reference.
    std::vector<std::string> candidates;
    const auto opts = onLoopback<MediaPeerConnectionOptions>();
    auto pc = newPeerConnection(
        {}, [&](const std::string& candidate) { candidates.push_back(candidate); }, {}, 2500, gen,
        [] { return std::int64_t{0}; }, opts);
    ASSERT_TRUE(pc.ok()) << pc.error().message;
    ASSERT_TRUE((*pc)->setRemoteOffer(fixture("chromium_offer_video_recvonly_control.sdp")).ok());
    auto track = newLocalSampleTrack(c.codec, "video", "screen");
    ASSERT_TRUE(track.ok());
    auto sender = (*pc)->addTrack(*track);
    ASSERT_TRUE(sender.ok());
    auto ssrc = (*sender)->getParameters().encodings.at(0).ssrc;
    EXPECT_NE(ssrc, 0u);
    EXPECT_FALSE((*pc)->addTrack(*track).ok()) << "one video track";
    auto answer = (*pc)->createAnswer();
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    const std::string& sdp = *answer;
    // Cuts from `m=video` up to `m=application`, so lines of the data section can't satisfy or
    // break the checks below. With no `m=application` the count runs past the end and `substr`
    // stops at the end of the text.
    auto video = sdp.substr(sdp.find("m=video"), sdp.find("m=application") - sdp.find("m=video"));
    EXPECT_NE(video.find(c.rtpmap), std::string::npos) << video;
    for (const char* want :
         {"a=sendonly", "a=msid:screen video", "nack pli", "ccm fir", "goog-remb", "transport-cc",
          "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time",
          "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
          "a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay",
          "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid", "a=rtcp-rsize"}) {
      EXPECT_NE(video.find(want), std::string::npos) << want << "\n" << video;
    }
    EXPECT_NE(video.find("a=ssrc:" + std::to_string(ssrc) + " cname:"), std::string::npos);
    for (const char* absent : {"rtx", "apt=", "ssrc-group", "toffset", "VP9"}) {
      EXPECT_EQ(video.find(absent), std::string::npos) << absent << "\n" << video;
    }
    (*pc)->close();
    auto read = (*sender)->readRtcp();
    ASSERT_FALSE(read.ok()) << "the reader fails once the connection is closed";
    EXPECT_EQ(read.error().message, "rtp sender closed");
  }
}

// A payload type is a number in 0..127 written as one: the screen track is never answered
// under anything else, whatever rtpmap lines the offer carries.
TEST(MediaAnswer, OnlyRtpPayloadTypesAreAnswered) {
  const std::string base = fixture("chromium_offer_video_recvonly_control.sdp");
  const char* kFormats = "m=video 9 UDP/TLS/RTP/SAVPF 96 ";
  // Each case pairs a bad format with an rtpmap line that careless number handling could match to
  // it: 4294967296 is 2^32, which becomes 0 when cut to 32 bits and would then find `rtpmap:0`.
  struct Case {
    const char* name;
    const char* formats;  // put before 96
    const char* rtpmap;
  } cases[] = {
      {"above 127", "200", "a=rtpmap:200 VP8/90000"},
      {"negative", "-1", "a=rtpmap:* VP8/90000"},
      {"beyond 32 bits", "4294967296", "a=rtpmap:0 VP8/90000"},
  };
  for (const auto& c : cases) {
    std::string offer = base;
    // The bad format goes ahead of 96, giving for instance `SAVPF 200 96`, so choosing the first
    // VP8 match would pick it. `replace` throws if the fixture's video line no longer begins this
    // way.
    offer.replace(offer.find(kFormats), std::strlen(kFormats),
                  std::string("m=video 9 UDP/TLS/RTP/SAVPF ") + c.formats + " 96 ");
    offer.insert(offer.find("a=rtpmap:96 VP8/90000"), std::string(c.rtpmap) + "\r\n");
    std::atomic<std::uint64_t> gen{0};
    const auto opts = onLoopback<MediaPeerConnectionOptions>();
    auto pc = newPeerConnection(
        {}, {}, {}, 2500, gen, [] { return std::int64_t{0}; }, opts);
    ASSERT_TRUE(pc.ok()) << pc.error().message;
    ASSERT_TRUE((*pc)->setRemoteOffer(offer).ok()) << c.name;
    auto track = newLocalSampleTrack({"video/VP8", 90000, 0, "", {}}, "video", "screen");
    ASSERT_TRUE(track.ok());
    ASSERT_TRUE((*pc)->addTrack(*track).ok());
    auto answer = (*pc)->createAnswer();
    ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.error().message;
    auto parsed = parseSdp(*answer);
    ASSERT_TRUE(parsed.ok()) << c.name;
    // Comparing the whole list also catches an answer that keeps 96 but echoes the bad format
    // beside it.
    EXPECT_EQ(parsed->media.at(0).formats, std::vector<std::string>{"96"}) << c.name;
    EXPECT_TRUE(parsed->media.at(0).codec(96)) << c.name;
    (*pc)->close();
  }
}
