// The capture this build drives on Linux: the X11 screen (x11grab).
#include "video/ffmpeg.h"

namespace kelto::video {

CapturePlatform hostCapturePlatform() {
  return CapturePlatform::Linux;
}

}  // namespace kelto::video
