// The media engine of a connection: the codecs and header extensions we offer, and the
// interceptor chain of a screen connection (the pacer, NACK, reports and transport-wide
// feedback) with the feedback entries and extensions they need.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "rtc/media/interceptor.h"
#include "rtc/media/rtcp_reports.h"
#include "rtc/parse/rtp_codec.h"

namespace kelto::rtc {

class MediaEngine {
 public:
  // VP8 and H.264 (packetization mode 1, constrained baseline and baseline), each with
  // "goog-remb", "ccm fir", "nack" and "nack pli".
  Status registerDefaultCodecs();
  Status registerCodec(RtpCodecParameters codec);
  // A header extension for "video" or "audio".
  Status registerHeaderExtension(std::string uri, std::string_view kind);
  // Adds a feedback entry to every video codec (once).
  void registerVideoFeedback(const std::string& fb);

  const std::vector<RtpCodecParameters>& videoCodecs() const { return video_; }
  bool hasVideoExtension(std::string_view uri) const;

 private:
  std::vector<RtpCodecParameters> video_;
  std::vector<std::string> videoExtensions_;
  std::vector<std::string> audioExtensions_;
};

// The NACK responder and generator, receiver and sender reports, and transport-wide
// congestion-control feedback, with their feedback entries and header extensions. The reports
// read `reportClock` (see rtcp_reports.h).
Status registerDefaultInterceptors(MediaEngine& engine, InterceptorRegistry& registry,
                                   WallClockFn reportClock = {});

// A screen connection's media engine and interceptor chain: the default codecs and the
// abs-send-time extension; the interceptors of `network` (when given) first, then those of
// `pacer`, then the default interceptors (registerDefaultInterceptors), whose feedback entries
// and header extensions go to the engine; the reports read `reportClock`.
struct ScreenMediaSetup {
  std::shared_ptr<MediaEngine> engine;
  std::unique_ptr<InterceptorChain> chain;
};
Result<ScreenMediaSetup> newScreenMediaSetup(std::shared_ptr<InterceptorFactory> pacer,
                                             std::shared_ptr<InterceptorFactory> network = {},
                                             WallClockFn reportClock = {});

// An interceptor factory from a function.
class FunctionInterceptorFactory final : public InterceptorFactory {
 public:
  explicit FunctionInterceptorFactory(std::function<Result<std::unique_ptr<Interceptor>>()> make)
      : make_(std::move(make)) {}
  Result<std::unique_ptr<Interceptor>> newInterceptor(std::string_view) override { return make_(); }

 private:
  std::function<Result<std::unique_ptr<Interceptor>>()> make_;
};

}  // namespace kelto::rtc
