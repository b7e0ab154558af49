// The screen's video section as a connection would answer it, for the tests and fuzz targets that
// answer offers without a connection: the media engine a screen connection registers (its
// codecs, feedback and header extensions), made once, and an answerer for the screen track.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "rtc/media/media_engine.h"
#include "rtc/media/screen_pacing.h"
#include "rtc/media/screen_video_answer.h"
#include "rtc/parse/sdp.h"

namespace kelto::rtc::testing {

// Null when the setup cannot be built (the caller reports it).
inline const MediaEngine* screenEngine() {
  static const std::shared_ptr<MediaEngine> engine = []() -> std::shared_ptr<MediaEngine> {
    auto setup = newScreenMediaSetup(std::make_shared<screenPacingFactory>(
        8000, [] { return std::int64_t{8000}; }, [] { return std::uint64_t{0}; },
        [] { return std::chrono::system_clock::now(); },
        [](const Context&, std::chrono::nanoseconds) { return Status{}; }));
    return setup ? setup->engine : nullptr;
  }();
  return engine.get();
}

// The media part of a connection with the screen track added.
class ScreenAnswerer final : public VideoAnswerer {
 public:
  ScreenAnswerer(const MediaEngine& engine, ScreenVideoTrack track)
      : engine_(engine), track_(std::move(track)) {}
  std::optional<VideoSectionAnswer> answerVideo(const SdpMedia& offered) override {
    auto a = answerScreenVideo(engine_, track_, offered);
    if (!a) return std::nullopt;
    return std::move(a->section);
  }

 private:
  const MediaEngine& engine_;
  ScreenVideoTrack track_;
};

}  // namespace kelto::rtc::testing
