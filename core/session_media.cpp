/*
 * Supplies session media that do nothing, so the session loop can run its signalling, approval and
 * chat without checking whether media exist.
 */
#include "core/session_media.h"

namespace kelto::core {
namespace {

class inertSessionMedia final : public sessionMedia {
 public:
  void setUp() override {}
  void handleOffer(const std::string&) override {}
  void addRemoteCandidate(const json::Doc&) override {}
  // Null makes the loop leave monitor selection out of its wait.
  Chan<std::int64_t>* selectionQueue() override { return nullptr; }
  void selectMonitor(std::int64_t) override {}
  void feedbackTick() override {}
  void reportTick() override {}
  void teardown() override {}
  void removeCaptureControls() override {}
};

}  // namespace

std::unique_ptr<sessionMedia> newInertSessionMedia(sessionMediaDeps) {
  return std::make_unique<inertSessionMedia>();
}

}  // namespace kelto::core
