#include "video/capture_progress.h"

namespace kelto::video {

void captureProgress::show(std::unique_lock<std::mutex>& lock, std::string text) {
  if (!publish_) return;
  shown_.changed(lock,
                 [&] { return [publish = publish_, text = std::move(text)] { publish(text); }; });
}

std::uint64_t captureProgress::begin() {
  std::unique_lock lock(mu_);
  const std::uint64_t token = ++generation_;
  ready_ = false;
  failure_.clear();
  show(lock, kCapturePreparing);
  return token;
}

void captureProgress::connected() {
  std::unique_lock lock(mu_);
  if (!failure_.empty()) {
    show(lock, failure_);
  } else if (ready_) {
    show(lock, kCaptureConnected);
  } else {
    show(lock, kCaptureWaiting);
  }
}

void captureProgress::frame(std::uint64_t token) {
  std::unique_lock lock(mu_);
  // Only the first frame of a run changes the text, and a failed run stays failed until begin().
  if (token != generation_ || ready_ || !failure_.empty()) return;
  ready_ = true;
  show(lock, kCaptureConnected);
}

void captureProgress::fail(std::uint64_t token, const std::string& text) {
  std::unique_lock lock(mu_);
  if (token != generation_) return;
  failure_ = text;
  show(lock, failure_);
}

bool captureProgress::canRestartForFeedback() {
  std::lock_guard lock(mu_);
  return ready_ && failure_.empty();
}

std::string publicCaptureError(const Error& /*err*/) {
  return kCaptureGenericError;
}

}  // namespace kelto::video
