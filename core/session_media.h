// The media side of one session: screen capture, offers, control channels. The session loop
// calls every operation on its own thread, at the moments the session's life defines.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/json.h"
#include "core/ws_message.h"

namespace kelto::core {

class desktopHost;

class sessionMedia {
 public:
  virtual ~sessionMedia() = default;
  // Session start: monitor list, capture settings, capture controls installed in the host.
  virtual void setUp() = 0;
  // A "webrtc.offer" of an approved session.
  virtual void handleOffer(const std::string& sdp) = 0;
  // A remote ICE candidate object; ignored when no peer connection exists.
  virtual void addRemoteCandidate(const json::Doc& candidate) = 0;
  // Monitor indexes asked for through captureSelect; null when there is none.
  virtual Chan<std::int64_t>* selectionQueue() = 0;
  virtual void selectMonitor(std::int64_t index) = 0;
  // The 250 ms feedback tick and the 2 s report tick.
  virtual void feedbackTick() = 0;
  virtual void reportTick() = 0;
  // Stops the capture, closes the peer connection and the control channels, releases input.
  virtual void teardown() = 0;
  // Removes the capture controls from the host.
  virtual void removeCaptureControls() = 0;
};

// What a session needs to build its media: the host, the session context, and the operation
// that sends a signalling message.
struct sessionMediaDeps {
  desktopHost& host;
  Context ctx;
  std::function<bool(const wsMessage&)> sendSignal;
};

using sessionMediaFactory = std::function<std::unique_ptr<sessionMedia>(sessionMediaDeps)>;

// Media of a build without screen sharing: nothing to capture, nothing to negotiate.
std::unique_ptr<sessionMedia> newInertSessionMedia(sessionMediaDeps deps);

}  // namespace kelto::core
