#include "video/capture_progress.h"

namespace kelto::video {

std::uint64_t captureProgress::begin() {
  std::lock_guard lock(mu_);
  ++generation_;
  ready_ = false;
  failure_.clear();
  if (publish_) publish_(kCapturePreparing);
  return generation_;
}

void captureProgress::connected() {
  std::lock_guard lock(mu_);
  if (!publish_) return;
  if (!failure_.empty()) {
    publish_(failure_);
  } else if (ready_) {
    publish_(kCaptureConnected);
  } else {
    publish_(kCaptureWaiting);
  }
}

void captureProgress::frame(std::uint64_t token) {
  std::lock_guard lock(mu_);
  if (token != generation_ || ready_ || !failure_.empty()) return;
  ready_ = true;
  if (publish_) publish_(kCaptureConnected);
}

void captureProgress::fail(std::uint64_t token, const std::string& text) {
  std::lock_guard lock(mu_);
  if (token != generation_) return;
  failure_ = text;
  if (publish_) publish_(failure_);
}

bool captureProgress::canRestartForFeedback() {
  std::lock_guard lock(mu_);
  return ready_ && failure_.empty();
}

std::string publicCaptureError(const Error& /*err*/) {
  return kCaptureGenericError;
}

}  // namespace kelto::video
