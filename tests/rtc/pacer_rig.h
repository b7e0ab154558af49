// A screen pacing interceptor on an injected clock, with a recording sink, and the video
// stream it paces: shared by the pacing and the sample track tests.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rtc/screen_pacing.h"
#include "tests/rtc/media_test_util.h"

namespace kelto::rtc_test {

struct PacerRig {
  std::chrono::system_clock::time_point now =
      std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  std::vector<std::chrono::nanoseconds> waits;
  std::atomic<std::uint64_t> generation{0};
  std::int64_t target = 0;
  std::function<void()> duringWait;  // runs inside each wait (e.g. to unbind)
  std::shared_ptr<CaptureWriter> sink = std::make_shared<CaptureWriter>();

  Result<std::unique_ptr<Interceptor>> make(int kbps) {
    screenPacingFactory f(
        kbps, [this] { return target; }, [this] { return generation.load(); },
        [this] { return now; },
        [this](const Context& ctx, std::chrono::nanoseconds d) -> Status {
          waits.push_back(d);
          if (duringWait) duringWait();
          if (ctx.cancelled()) return kCanceled;
          now += d;
          return {};
        });
    return f.newInterceptor("");
  }
};

inline StreamInfo videoStream(std::string mime = "video/VP8", int absId = 0) {
  StreamInfo info;
  info.ssrc = 1234;
  info.mimeType = std::move(mime);
  info.clockRate = 90000;
  if (absId != 0) info.headerExtensions = {{kTransportCcUri, 1}, {kAbsSendTimeUri, absId}};
  return info;
}

inline Result<std::size_t> send(RtpWriter& w, std::uint32_t ts, std::size_t payloadSize,
                                std::uint16_t seq = 0) {
  static const std::vector<std::byte> buffer(2000, std::byte{7});
  RtpHeader h;
  h.ssrc = 1234;
  h.timestamp = ts;
  h.sequenceNumber = seq;
  RtpAttributes a;
  return w.write(h, {{}, std::span(buffer).first(payloadSize)}, a);
}

}  // namespace kelto::rtc_test
