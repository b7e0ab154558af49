// What the capture supervisor needs from the rest of the session, each a narrow interface:
// the machine's monitors, the store of the encoded frame size, and the control channels it
// broadcasts to. The control channels (control_channel.h) and the frame size
// (capture_geometry.h) implement them directly.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "core/native_monitor.h"

namespace kelto::core {

// The monitors of the machine: never empty (a fallback entry when the helper gives none).
class monitorSource {
 public:
  virtual ~monitorSource() = default;
  virtual std::vector<nativeMonitor> nativeMonitors() = 0;
};

// The session's encoded frame size as the capture writes it (captureGeometry); the control
// channels and the input router read it from the captureGeometry itself.
class frameSizeStore {
 public:
  virtual ~frameSizeStore() = default;
  // Stores the size; sizes outside 2..65535 are never passed.
  virtual void update(std::int64_t width, std::int64_t height) = 0;
};

// One control channel, as the capture speaks to it.
class captureBroadcastTarget {
 public:
  virtual ~captureBroadcastTarget() = default;
  // Sends a message of `type` whose "data" is `payloadJSON` (compact JSON text); the channel
  // itself decides whether it may send.
  virtual void reply(std::string_view type, std::string_view payloadJSON) = 0;
  // Sends the stored frame size, when it is valid.
  virtual void sendCaptureFrame() = 0;
};

// The session's list of control channels.
class captureBroadcastList {
 public:
  virtual ~captureBroadcastList() = default;
  // Calls `fn` on every control channel of the list as it is at the call, outside the list's
  // lock.
  virtual void forEachControlChannel(const std::function<void(captureBroadcastTarget&)>& fn) = 0;
};

}  // namespace kelto::core
