// Linux: Control copies and pastes on the desktop too, and kelto-input posts the viewer's
// Command key as Super; the keys go through as the technician pressed them.
#include "core/key_rewriter.h"

namespace kelto::core {
namespace {

class unchangedKeys final : public keyRewriter {
 public:
  std::vector<dcJSON> push(const dcJSON& m) override { return {m}; }
  std::vector<dcJSON> flush() override { return {}; }
  void reset() override {}
  bool holding() const override { return false; }
};

}  // namespace

std::unique_ptr<keyRewriter> platformKeyRewriter() {
  return std::make_unique<unchangedKeys>();
}

}  // namespace kelto::core
