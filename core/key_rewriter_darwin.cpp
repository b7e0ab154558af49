// macOS: Command copies and pastes, so the viewer's Control shortcuts are turned into it.
#include "core/clipboard_shortcut.h"
#include "core/key_rewriter.h"

namespace kelto::core {

std::unique_ptr<keyRewriter> platformKeyRewriter() {
  return std::make_unique<macClipboardShortcut>();
}

}  // namespace kelto::core
