// The unit of the screen stream between the encoder's reader and the WebRTC stack: one whole
// encoded frame and the track that takes it.
#pragma once

#include <chrono>

#include "base/result.h"
#include "media/byte_buffer.h"

namespace kelto::media {

// One whole encoded frame (a VP8 frame, or an H.264 access unit in Annex B form with four-byte
// start codes) and how long it is shown.
struct MediaSample {
  ByteBuffer data;
  std::chrono::nanoseconds duration{0};
};

// What WriteSample fails with once the track's connection has closed (closed by the peer, or
// failed): no sample will leave any more. It ends a stream; it is no failure of the capture.
inline const Error kTrackClosed{"track closed"};

// The screen track of the WebRTC stack: takes whole samples and packetizes them itself. A write
// may block while the pacer waits for send budget.
class SampleTrack {
 public:
  virtual ~SampleTrack() = default;
  virtual Status WriteSample(MediaSample sample) = 0;
};

}  // namespace kelto::media
