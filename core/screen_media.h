// The media of one session with screen sharing: the capture supervisor, the input router, the
// peer connection the current offer built (screen_offer.h), the "control" data channels and the
// shared frame size. The session loop calls every operation; the peer connection's hooks run on
// the WebRTC stack's thread and hand their work to the media's events worker.
#pragma once

#include <memory>

#include "core/native_input.h"
#include "core/session_media.h"

namespace kelto::core {

// Media built for each session over the process's one native input bridge.
sessionMediaFactory screenMediaFactory(nativeInputBridge& input);

}  // namespace kelto::core
