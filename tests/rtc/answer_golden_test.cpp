// The answers we write to every offer kept in the tree, compared byte for byte with the answers
// recorded in fixtures/answers: the offers the viewers on other stacks make (webrtcbin under
// each bundle policy, pion), Chromium's, and the rtc_answer and rtc_sdp fuzz corpora. Each
// offer is answered as a connection answers it: checked first (checkOffer), then with the
// screen track's video section (answerScreenVideo) for VP8 and both H.264 profiles, and without
// a video track. The record holds the answer's text (its random session id masked) and what it
// says of the transports, or the error.
//
// KELTO_RECORD_ANSWERS=1 rewrites the records instead of comparing: a change of the answer is
// then reviewed as a change of these files.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rtc/media/media_engine.h"
#include "rtc/media/screen_video_answer.h"
#include "rtc/parse/offer_check.h"
#include "rtc/parse/rtp_codec.h"
#include "rtc/parse/sdp.h"
#include "tests/rtc/screen_answerer.h"

namespace kelto::rtc {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

AnswerParams ourSide(const SessionDescription& offer) {
  AnswerParams params;
  params.iceUfrag = "Kq3x";
  params.icePwd = "f0ZzQm1yW9vTgC7pLsAe2hBn";
  params.fingerprint = "sha-256 5B:0E:3A:C1:77:9D:12:F4:8A:6B:E0:33:C9:5D:71:08";
  params.maxMessageSize = 131072;
  if (offerNeedsSecondTransport(offer)) {
    params.unbundledIce = LocalIce{"Wd7p", "Yb4nR8sKc2Lq6TzHv0MxJ5uE"};
  }
  return params;
}

void describeTransport(std::ostream& out, const char* name, const OfferTransport& t) {
  out << name << ": ice " << t.iceUfrag << " " << t.icePwd << "\n"
      << name << ": fingerprint " << t.fingerprintAlgorithm << " " << t.fingerprint << "\n"
      << name << ": bundle " << t.bundleMid << " #" << t.bundleIndex << " video " << t.hasVideo
      << " data " << t.hasData << " mid " << t.dataMid << " sctp " << t.sctpPort << " legacy "
      << t.legacySctp << " max "
      << (t.sctpMaxMessageSize ? std::to_string(*t.sctpMaxMessageSize) : "none") << " server "
      << t.dtlsServer << "\n";
  for (const auto& c : t.candidates) {
    out << name << ": candidate " << c.foundation << " " << c.address << " " << c.port << "\n";
  }
  out << name << ": end-of-candidates " << t.endOfCandidates << "\n";
}

// The answer's session id is random: everything else is fixed by the offer and our side.
void describeAnswer(std::ostream& out, const Result<Answer>& answer) {
  if (!answer) {
    out << "error: " << answer.error().message << "\n";
    return;
  }
  std::string sdp = answer->sdp;
  const std::string origin = "\r\no=- ";
  const auto at = sdp.find(origin);
  const auto idEnd = sdp.find(' ', at + origin.size());
  const bool idWellFormed =
      at != std::string::npos && idEnd == at + origin.size() + 18 &&
      std::all_of(sdp.begin() + static_cast<std::ptrdiff_t>(at + origin.size()),
                  sdp.begin() + static_cast<std::ptrdiff_t>(idEnd),
                  [](char c) { return c >= '0' && c <= '9'; }) &&
      sdp[at + origin.size()] != '0';
  EXPECT_TRUE(idWellFormed) << sdp;
  if (idWellFormed) sdp.replace(at + origin.size(), 18, "<session>");
  out << sdp;
  describeTransport(out, "transport", answer->transport);
  if (answer->unbundled) describeTransport(out, "unbundled", *answer->unbundled);
}

// Every answer we give to one offer, in a fixed order.
std::string answersTo(std::string text) {
  if (text.starts_with("~")) text.erase(0, text.find('\n') + 1);  // the fuzz codec preference
  std::ostringstream out;
  auto offer = parseSdp(text);
  if (!offer) {
    out << "parse error: " << offer.error().message << "\n";
    return out.str();
  }
  for (bool video : {true, false}) {
    out << "== checkOffer, video " << video << "\n";
    describeAnswer(out, checkOffer(*offer, ourSide(*offer), video));
  }
  const DefaultVideoFormat* formats[] = {&kDefaultVideoFormats[0], &kDefaultVideoFormats[1],
                                         &kDefaultVideoFormats[2]};
  for (const DefaultVideoFormat* f : formats) {
    const RtpCodecCapability codec = defaultCapability(*f);
    out << "== screen " << codec.mimeType << " " << codec.sdpFmtpLine << "\n";
    const MediaEngine* engine = testing::screenEngine();
    if (engine == nullptr) {
      ADD_FAILURE() << "cannot build the screen media setup";
      break;
    }
    testing::ScreenAnswerer answerer(
        *engine, ScreenVideoTrack{codec, "screen video", 0x5c4ee75c, "kelto-1"});
    AnswerParams params = ourSide(*offer);
    params.video = &answerer;
    describeAnswer(out, createAnswer(*offer, params));
  }
  out << "== no video track\n";
  describeAnswer(out, createAnswer(*offer, ourSide(*offer)));
  return out.str();
}

struct OfferFile {
  std::string name;  // the record's file name
  fs::path path;
};

std::vector<OfferFile> offerFiles() {
  const std::pair<const char*, fs::path> dirs[] = {
      {"fixture_", fs::path(KELTO_RTC_FIXTURES)},
      {"offer_", fs::path(KELTO_RTC_FIXTURES) / "offers"},
      {"fuzz_answer_", fs::path(KELTO_FUZZ_CORPUS) / "rtc_answer"},
      {"fuzz_sdp_", fs::path(KELTO_FUZZ_CORPUS) / "rtc_sdp"},
  };
  std::vector<OfferFile> files;
  for (const auto& [prefix, dir] : dirs) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (!entry.is_regular_file() || entry.path().extension() != ".sdp") continue;
      files.push_back({prefix + entry.path().stem().string() + ".txt", entry.path()});
    }
  }
  std::sort(files.begin(), files.end(),
            [](const OfferFile& a, const OfferFile& b) { return a.name < b.name; });
  return files;
}

TEST(SdpAnswerGolden, EveryKeptOfferIsAnsweredAsRecorded) {
  const fs::path records = fs::path(KELTO_RTC_FIXTURES) / "answers";
  const bool record = std::getenv("KELTO_RECORD_ANSWERS") != nullptr;
  const auto files = offerFiles();
  // The viewers of the interop tests and the browser's offers are all there.
  ASSERT_GE(files.size(), 18u);
  for (const auto& f : files) {
    SCOPED_TRACE(f.path.string());
    const std::string got = answersTo(readFile(f.path));
    if (record) {
      fs::create_directories(records);
      std::ofstream(records / f.name, std::ios::binary) << got;
      continue;
    }
    ASSERT_TRUE(fs::exists(records / f.name))
        << "no recorded answer " << f.name
        << " for a new offer: run this test with KELTO_RECORD_ANSWERS=1 and review the record";
    EXPECT_EQ(got, readFile(records / f.name));
  }
  if (record) return;
  // No record left over from an offer that has gone.
  std::size_t recorded = 0;
  for (const auto& entry : fs::directory_iterator(records))
    recorded += entry.path().extension() == ".txt" ? 1 : 0;
  EXPECT_EQ(recorded, files.size());
}

}  // namespace
}  // namespace kelto::rtc
