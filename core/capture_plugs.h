// The session's real components behind the capture supervisor's interfaces: the frame size in
// a captureGeometry, the monitors and input of the native input bridge, and the control
// channels of a controlChannelList.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/capture_geometry.h"
#include "core/capture_supervisor.h"
#include "core/control_channel.h"
#include "core/dc_json.h"
#include "core/native_input.h"

namespace kelto::core {

// Forwards both calls to one shared captureGeometry, so the size the capture stores is the one
// later pointer messages are measured against. The range check stays in captureGeometry.
class geometryFrameSize final : public frameSizeStore {
 public:
  explicit geometryFrameSize(std::shared_ptr<captureGeometry> geometry)
      : geometry_(std::move(geometry)) {}
  void update(std::int64_t width, std::int64_t height) override {
    geometry_->update(width, height);
  }
  std::pair<std::int64_t, std::int64_t> inputDimensions(const dcJSON& m) const override {
    // The valid flag is dropped. Before a size is stored the result is {0, 0}, but a "mouse"
    // message with w 1280 and h 720 gives {1280, 720} whatever is stored.
    const frameSize s = geometry_->inputDimensions(m);
    return {s.width, s.height};
  }

 private:
  std::shared_ptr<captureGeometry> geometry_;
};

// One object serves the monitor list and the input path. It holds the bridge by reference, so the
// bridge must outlive it.
class nativeBridgeCapture final : public monitorSource, public inputSink {
 public:
  explicit nativeBridgeCapture(nativeInputBridge& bridge) : bridge_(bridge) {}
  std::vector<nativeMonitor> nativeMonitors() override { return bridge_.nativeMonitors(); }
  Status nativeInput(std::int64_t rw, std::int64_t rh, const dcJSON& m,
                     const nativeMonitor& monitor) override {
    return bridge_.nativeInput(rw, rh, m, monitor);
  }

 private:
  nativeInputBridge& bridge_;
};

// Translates between the capture's view of a channel and controlChannel. The list is held by
// reference and must outlive this object.
class controlChannelBroadcast final : public captureBroadcastList {
 public:
  explicit controlChannelBroadcast(controlChannelList& list) : list_(list) {}
  void forEachControlChannel(const std::function<void(captureBroadcastTarget&)>& fn) override {
    list_.forEach([&](controlChannel& c) {
      // The adapter lives on the stack for one call of fn, so fn must not keep the reference it
      // gets.
      target t(c);
      fn(t);
    });
  }

 private:
  class target final : public captureBroadcastTarget {
   public:
    explicit target(controlChannel& c) : c_(c) {}
    void reply(std::string_view type, std::string_view payloadJSON) override {
      c_.reply(type, payloadJSON);
    }
    void sendCaptureFrame() override { c_.sendCaptureFrame(); }

   private:
    controlChannel& c_;
  };
  controlChannelList& list_;
};

}  // namespace kelto::core
