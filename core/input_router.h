// The viewer's input on its way to the desktop: a control channel's input message is mapped
// onto the monitor being captured, at the picture size its position refers to, and handed to
// the input sink (the native input bridge, which talks to `kelto-input`).
//
// Threads: route runs on the control-channel worker that received the message (any thread).
// It reads the selected monitor and the frame size, each of which guards itself, and calls the
// input sink, which keeps one exchange with `kelto-input` at a time.
#pragma once

#include <cstdint>
#include <functional>

#include "base/result.h"
#include "core/capture_geometry.h"
#include "core/native_monitor.h"

namespace kelto::core {

struct dcJSON;

// Where the viewer's input goes: the native input bridge.
class inputSink {
 public:
  virtual ~inputSink() = default;
  // `rw` × `rh` is the picture size the message's position refers to.
  virtual Status nativeInput(std::int64_t rw, std::int64_t rh, const dcJSON& m,
                             const nativeMonitor& monitor) = 0;
};

struct inputRouterDeps {
  inputSink& sink;
  // The session's encoded frame size (captureGeometry::inputDimensions).
  const captureGeometry& frames;
  // The monitor being captured (captureSupervisor::selectedMonitor); called from any thread.
  std::function<nativeMonitor()> selectedMonitor;
};

class inputRouter {
 public:
  explicit inputRouter(inputRouterDeps deps);

  // The input operation of the control channels: maps the message onto the selected monitor
  // and hands it to the input sink. Any thread.
  Status route(const dcJSON& m) const;

 private:
  inputSink& sink_;
  const captureGeometry& frames_;
  const std::function<nativeMonitor()> selectedMonitor_;
};

}  // namespace kelto::core
