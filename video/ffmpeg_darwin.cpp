// The capture this build drives on macOS: the screen through AVFoundation.
#include "video/ffmpeg.h"

namespace kelto::video {

CapturePlatform hostCapturePlatform() {
  return CapturePlatform::MacOS;
}

}  // namespace kelto::video
