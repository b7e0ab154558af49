// The control channel's view of a data channel of our WebRTC stack.
#pragma once

#include <memory>

#include "core/control_channel.h"
#include "rtc/transport/data_channel.h"

namespace kelto::core {

// Data channels are announced by the stack once they are open, so the open hook runs at once.
std::shared_ptr<dataChannelPort> rtcDataChannelPort(std::shared_ptr<rtc::DataChannel> channel);

}  // namespace kelto::core
