// The macOS side of the encoder lines: the screen through AVFoundation, and the processors.
#include <unistd.h>

#include "video/ffmpeg.h"

namespace kelto::video {

CapturePlatform hostCapturePlatform() {
  return CapturePlatform::MacOS;
}

int usableProcessorCount() {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 0;
}

}  // namespace kelto::video
