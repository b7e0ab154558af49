/*
 * Collects the codecs, feedback entries and header extensions to offer, and assembles the matching
 * interceptor chain. newScreenMediaSetup() fills a fresh engine, registers the factories in chain
 * order and builds the chain from them. Codecs must be registered before feedback, because a
 * feedback entry is added to the codecs present at that moment. The first error ends the setup and
 * is returned.
 */
#include "rtc/media/media_engine.h"

#include <algorithm>

#include "rtc/media/nack.h"
#include "rtc/media/twcc.h"
#include "rtc/rtp/rtp_packet.h"

namespace kelto::rtc {
namespace {

const std::vector<std::string> kVideoFeedback = {"goog-remb", "ccm fir", "nack", "nack pli"};

}  // namespace

Status MediaEngine::registerCodec(RtpCodecParameters codec) {
  // RTP carries the payload type in 7 bits, hence 0 to 127.
  if (codec.payloadType < 0 || codec.payloadType > 127) return makeError("invalid payload type");
  video_.push_back(std::move(codec));
  return {};
}

Status MediaEngine::registerDefaultCodecs() {
  for (const DefaultVideoFormat& f : kDefaultVideoFormats) {
    if (Status s = registerCodec({defaultCapability(f, kVideoFeedback), f.payloadType}); !s) {
      return s;
    }
  }
  return {};
}

Status MediaEngine::registerHeaderExtension(std::string uri, std::string_view kind) {
  auto& list = kind == "video" ? videoExtensions_ : audioExtensions_;
  // Any other kind has selected the audio list above, so this must return before the list is
  // changed.
  if (kind != "video" && kind != "audio") return makeError("unknown media kind");
  // Registering the same URI again succeeds and leaves the list as it is.
  if (std::find(list.begin(), list.end(), uri) == list.end()) list.push_back(std::move(uri));
  return {};
}

// Reaches only codecs already registered; one added later keeps just the feedback it came with.
void MediaEngine::registerVideoFeedback(const std::string& fb) {
  for (auto& c : video_) {
    auto& list = c.capability.rtcpFeedback;
    if (std::find(list.begin(), list.end(), fb) == list.end()) list.push_back(fb);
  }
}

bool MediaEngine::hasVideoExtension(std::string_view uri) const {
  return std::find(videoExtensions_.begin(), videoExtensions_.end(), uri) != videoExtensions_.end();
}

// The order of the add() calls is the order in the chain: the NACK responder comes first here, so
// it wraps the writers of whatever the caller registered before, and the feedback interceptor ends
// up farthest from the network. Each lambda makes a new interceptor per build, so two chains do
// not share one.
Status registerDefaultInterceptors(MediaEngine& engine, InterceptorRegistry& registry,
                                   WallClockFn reportClock) {
  // NACK responder and generator.
  engine.registerVideoFeedback("nack");
  // The default codecs have both NACK entries already, so for them these two calls change nothing;
  // they matter for codecs registered without them.
  engine.registerVideoFeedback("nack pli");
  registry.add(
      std::make_shared<FunctionInterceptorFactory>([]() -> Result<std::unique_ptr<Interceptor>> {
        return std::unique_ptr<Interceptor>(std::make_unique<NackResponderInterceptor>());
      }));
  registry.add(
      std::make_shared<FunctionInterceptorFactory>([]() -> Result<std::unique_ptr<Interceptor>> {
        return std::unique_ptr<Interceptor>(std::make_unique<NackGeneratorInterceptor>());
      }));
  // Receiver and sender reports.
  registry.add(std::make_shared<FunctionInterceptorFactory>(
      [reportClock]() -> Result<std::unique_ptr<Interceptor>> {
        return std::unique_ptr<Interceptor>(
            std::make_unique<ReceiverReportInterceptor>(reportClock));
      }));
  registry.add(std::make_shared<FunctionInterceptorFactory>(
      [reportClock]() -> Result<std::unique_ptr<Interceptor>> {
        return std::unique_ptr<Interceptor>(std::make_unique<SenderReportInterceptor>(reportClock));
      }));
  // Header extensions.
  for (const char* uri : {kSdesMidUri, kSdesRtpStreamIdUri, kSdesRepairedRtpStreamIdUri}) {
    if (Status s = engine.registerHeaderExtension(uri, "video"); !s) return s;
  }
  // Transport-wide congestion control feedback.
  engine.registerVideoFeedback("transport-cc");
  // Unlike the extensions above, this one is registered for audio as well, since the feedback
  // covers the whole transport.
  if (Status s = engine.registerHeaderExtension(kTransportCcUri, "video"); !s) return s;
  if (Status s = engine.registerHeaderExtension(kTransportCcUri, "audio"); !s) return s;
  registry.add(
      std::make_shared<FunctionInterceptorFactory>([]() -> Result<std::unique_ptr<Interceptor>> {
        return std::unique_ptr<Interceptor>(std::make_unique<TwccFeedbackInterceptor>());
      }));
  return {};
}

Result<ScreenMediaSetup> newScreenMediaSetup(std::shared_ptr<InterceptorFactory> pacer,
                                             std::shared_ptr<InterceptorFactory> network,
                                             WallClockFn reportClock) {
  auto engine = std::make_shared<MediaEngine>();
  // Comes first so that the "transport-cc" entry added further down finds the codecs.
  if (Status s = engine->registerDefaultCodecs(); !s) return s.error();
  if (Status s = engine->registerHeaderExtension(kAbsSendTimeUri, "video"); !s) return s.error();
  if (Status s = engine->registerHeaderExtension(kPlayoutDelayUri, "video"); !s) return s.error();
  InterceptorRegistry registry;
  if (network) registry.add(std::move(network));
  // After `network`, so the pacer's writer wraps the network's: a packet is paced before it gets
  // there. `pacer` must not be null, because build() calls through every registered factory.
  registry.add(std::move(pacer));
  if (Status s = registerDefaultInterceptors(*engine, registry, std::move(reportClock)); !s) {
    return s.error();
  }
  auto chain = registry.build("");
  if (!chain) return chain.error();
  return ScreenMediaSetup{std::move(engine), std::move(*chain)};
}

}  // namespace kelto::rtc
