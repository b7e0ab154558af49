// keyRewriter: what happens to the technician's key messages on their way to kelto-input. The
// input bridge hands every input message to it and sends what it returns; a rewriter may hold
// messages back while a key sequence forms, and the bridge flushes them when nothing follows
// in time. Not thread-safe: the input bridge guards it with its input mutex.
#pragma once

#include <memory>
#include <vector>

#include "core/dc_json.h"

namespace kelto::core {

class keyRewriter {
 public:
  virtual ~keyRewriter() = default;
  // The messages to send now: none, `m` itself, or a replacement sequence.
  virtual std::vector<dcJSON> push(const dcJSON& m) = 0;
  // Gives up a held-back sequence: returns it for sending.
  virtual std::vector<dcJSON> flush() = 0;
  // Forgets everything (after a failed send and at the end of a session).
  virtual void reset() = 0;
  // True while messages are held back.
  virtual bool holding() const = 0;
};

// This system's rewriter, chosen by the build. macOS (key_rewriter_darwin.cpp): the viewer's
// Control+C, Control+V and Control+X become Command's (`macClipboardShortcut`), since Command
// copies and pastes there. Linux (key_rewriter_linux.cpp): Control copies and pastes on the
// desktop as on the viewer's side, so every message passes unchanged and at once.
std::unique_ptr<keyRewriter> platformKeyRewriter();

}  // namespace kelto::core
