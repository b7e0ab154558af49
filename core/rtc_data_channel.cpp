/*
 * Adapts a WebRTC data channel to the dataChannelPort interface by forwarding each call to a
 * shared channel, which the port keeps alive for as long as it exists.
 */
#include "core/rtc_data_channel.h"

#include <utility>

namespace kelto::core {

namespace {

class rtcPort final : public dataChannelPort {
 public:
  explicit rtcPort(std::shared_ptr<rtc::DataChannel> dc) : dc_(std::move(dc)) {}

  std::string label() const override { return dc_->label(); }
  Status sendText(std::string_view text) override { return dc_->sendText(text); }
  Status sendBinary(std::span<const std::byte> data) override { return dc_->sendBinary(data); }
  void close() override { dc_->close(); }

  // Runs the hook on the caller's thread before returning, and registers nothing with the channel:
  // a hook passed in another state is not kept.
  void onOpen(std::function<void()> hook) override {
    if (hook && dc_->state() == rtc::DataChannel::State::Open) hook();
  }
  void onClose(std::function<void()> hook) override { dc_->onClose(std::move(hook)); }
  void onMessage(std::function<void(bool, std::vector<std::byte>)> hook) override {
    // An empty hook must clear the handler here; wrapped in the lambda below, it would throw on
    // the first message.
    if (!hook) {
      dc_->onMessage(nullptr);
      return;
    }
    dc_->onMessage(
        [hook = std::move(hook)](rtc::DataChannelMessage m) { hook(m.binary, std::move(m.data)); });
  }

 private:
  std::shared_ptr<rtc::DataChannel> dc_;
};

}  // namespace

std::shared_ptr<dataChannelPort> rtcDataChannelPort(std::shared_ptr<rtc::DataChannel> channel) {
  return std::make_shared<rtcPort>(std::move(channel));
}

}  // namespace kelto::core
