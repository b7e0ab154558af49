// The size of the frames the encoder currently produces, packed into one atomic word (width in
// the high 32 bits, height in the low 32 bits; 0 while no size is known). The capture writes it;
// the control channels and the input path read it without locks. It is the capture's
// frameSizeStore itself.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/capture_ports.h"
#include "core/dc_json.h"

namespace kelto::core {

struct frameSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool valid = false;
  bool operator==(const frameSize&) const = default;
};

class captureGeometry final : public frameSizeStore {
 public:
  static bool validFrameDimensions(std::int64_t width, std::int64_t height) {
    return width > 1 && width <= 65535 && height > 1 && height <= 65535;
  }

  // Stores the size when it is valid; otherwise leaves the stored one as it was.
  void update(std::int64_t width, std::int64_t height) override {
    if (!validFrameDimensions(width, height)) return;
    packed_.store((static_cast<std::uint64_t>(width) << 32) | static_cast<std::uint64_t>(height),
                  std::memory_order_relaxed);
  }

  frameSize dimensions() const {
    const std::uint64_t v = packed_.load(std::memory_order_relaxed);
    frameSize s;
    s.width = static_cast<std::int64_t>(v >> 32);
    s.height = static_cast<std::int64_t>(v & 0xffffffffu);
    s.valid = validFrameDimensions(s.width, s.height);
    return s;
  }

  // "screen.frame" with the stored size at top level.
  dcJSON frameMessage() const {
    const frameSize s = dimensions();
    dcJSON m;
    m.Type = "screen.frame";
    m.W = s.width;
    m.H = s.height;
    return m;
  }

  // The picture size pointer positions of `m` refer to: the message's own "w" × "h" for a
  // "mouse" message that carries a usable size, else the stored frame size (each side possibly
  // 0, in which case the input path falls back to the monitor's size).
  frameSize inputDimensions(const dcJSON& m) const {
    if (m.Type == "mouse" && validFrameDimensions(m.W, m.H)) return {m.W, m.H, true};
    return dimensions();
  }

 private:
  std::atomic<std::uint64_t> packed_{0};
};

}  // namespace kelto::core
