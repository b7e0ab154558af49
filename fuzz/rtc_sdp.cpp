// Session descriptions from a peer: parsing and answering never crash, hang or grow without
// bound, and an answer we write parses again. (The video codec choice is fuzzed with the screen
// answer, in rtc_answer.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rtc/parse/sdp.h"

namespace {

class EchoVideo : public kelto::rtc::VideoAnswerer {
 public:
  std::optional<kelto::rtc::VideoSectionAnswer> answerVideo(
      const kelto::rtc::SdpMedia& offered) override {
    kelto::rtc::VideoSectionAnswer a;
    for (const auto& f : offered.formats) {
      int pt = std::atoi(f.c_str());
      if (auto c = offered.codec(pt)) a.codecs.push_back(*c);
      if (a.codecs.size() == 2) break;
    }
    if (a.codecs.empty()) return std::nullopt;
    a.ssrc = 1;
    a.cname = "c";
    return a;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sd = kelto::rtc::parseSdp(text);
  if (sd) {
    for (const auto& m : sd->media) {
      for (const auto& f : m.formats)
        (void)m.codec(std::atoi(f.c_str()));
    }
    EchoVideo video;
    // With a second agent's credentials, so offers without BUNDLE are answered too.
    kelto::rtc::AnswerParams params{
        "ufrag",      "0123456789012345678901",
        "sha-256 AA", 262144,
        &video,       kelto::rtc::LocalIce{"ufrag2", "abcdefghijklmnopqrstuv"}};
    auto answer = kelto::rtc::createAnswer(*sd, params);
    if (answer && !kelto::rtc::parseSdp(answer->sdp)) std::abort();
  }
  return 0;
}
