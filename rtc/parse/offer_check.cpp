#include "rtc/parse/offer_check.h"

#include <charconv>

namespace kelto::rtc {
namespace {

// Stands in for the media part: takes the first codec of every video section.
class AnyVideo : public VideoAnswerer {
 public:
  std::optional<VideoSectionAnswer> answerVideo(const SdpMedia& offered) override {
    for (const auto& f : offered.formats) {
      int pt = 0;
      auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), pt);
      // Only a format that is a whole number counts, so "webrtc-datachannel" or "96x" is passed
      // over.
      if (ec != std::errc() || end != f.data() + f.size()) continue;
      if (auto c = offered.codec(pt)) {
        VideoSectionAnswer a;
        a.codecs.push_back(std::move(*c));
        return a;
      }
    }
    return std::nullopt;
  }
};

}  // namespace

bool offerNeedsSecondTransport(const SessionDescription& offer) {
  return offer.bundleMids().empty() && offer.media.size() > 1;
}

Result<Answer> checkOffer(const SessionDescription& offer, AnswerParams params, bool video) {
  AnyVideo anyVideo;
  // The pointer to a local is enough because createAnswer asks for video only during the call.
  params.video = video ? &anyVideo : nullptr;
  return createAnswer(offer, params);
}

}  // namespace kelto::rtc
