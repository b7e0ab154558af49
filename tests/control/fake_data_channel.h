// An in-memory data channel for tests of the control channel: records what is sent and lets the
// test open it, deliver messages and close it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/control_channel.h"

namespace kelto::core::testing {

class FakeDataChannel final : public dataChannelPort {
 public:
  std::string label() const override { return "control"; }
  Status sendText(std::string_view text) override {
    std::lock_guard lock(mu_);
    if (failSends_) return makeError("data channel closed");
    sent_.emplace_back(text);
    cv_.notify_all();
    return {};
  }
  Status sendBinary(std::span<const std::byte> data) override {
    std::lock_guard lock(mu_);
    binarySent_ += data.size();
    return {};
  }
  void close() override {
    std::lock_guard lock(mu_);
    ++closeCalls_;
  }
  void onOpen(std::function<void()> hook) override { onOpen_ = std::move(hook); }
  void onClose(std::function<void()> hook) override { onClose_ = std::move(hook); }
  void onMessage(std::function<void(bool, std::vector<std::byte>)> hook) override {
    onMessage_ = std::move(hook);
  }

  // Test side. Each call waits until the hook's work is done (see settleWith).
  void open() {
    if (onOpen_) onOpen_();
    settle();
  }
  void closedByPeer() {
    if (onClose_) onClose_();
    settle();
  }
  // Like the stack, each delivery runs a copy of the hook.
  void deliver(std::string_view text) {
    const auto* p = reinterpret_cast<const std::byte*>(text.data());
    deliverBytes(false, std::vector<std::byte>(p, p + text.size()));
  }
  void deliverBinary(std::vector<std::byte> bytes) { deliverBytes(true, std::move(bytes)); }
  // The hooks hand their work to the channel's worker; `settle` waits for it (for example
  // controlChannel::waitHandled), so that a test sees the outcome when the call returns.
  void settleWith(std::function<void()> settle) { settle_ = std::move(settle); }
  void failSends() {
    std::lock_guard lock(mu_);
    failSends_ = true;
  }

  std::vector<std::string> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // The "type" of every message sent so far.
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& s : sent()) {
      auto doc = json::parse(s);
      out.push_back(doc && doc->is_object() ? doc->value("type", "") : "?");
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    sent_.clear();
  }
  int closeCalls() const {
    std::lock_guard lock(mu_);
    return closeCalls_;
  }
  // Waits (real time, bounded) until at least n messages were sent.
  bool waitForSent(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return sent_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> sent_;
  std::size_t binarySent_ = 0;
  int closeCalls_ = 0;
  bool failSends_ = false;
  std::function<void()> onOpen_;
  std::function<void()> onClose_;
  std::function<void(bool, std::vector<std::byte>)> onMessage_;
  std::function<void()> settle_;

  void settle() {
    if (settle_) settle_();
  }
  void deliverBytes(bool binary, std::vector<std::byte> bytes) {
    if (auto hook = onMessage_) hook(binary, std::move(bytes));
    settle();
  }
};

// Makes each test-side call of `dc` return once `channel` has handled it.
inline void settleOn(FakeDataChannel& dc, const std::shared_ptr<controlChannel>& channel) {
  dc.settleWith([weak = std::weak_ptr<controlChannel>(channel)] {
    if (auto c = weak.lock()) c->waitHandled();
  });
}

}  // namespace kelto::core::testing
