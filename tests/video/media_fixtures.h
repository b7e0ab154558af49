// Short real encoder streams made at test time with ffmpeg's lavfi test source.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"

namespace kelto::video::testing {

enum class Codec { VP8IVF, H264AnnexB };

// Encodes `frames` frames of testsrc2 at width x height; empty when ffmpeg fails.
std::vector<std::uint8_t> encodeTestStream(Codec codec, int width, int height, int frames,
                                           int fps = 30);

// A private temporary folder removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes an executable shell script named `name` and returns its path.
  std::string script(const std::string& name, const std::string& body) const;

 private:
  std::string path_;
};

// A private Xvfb display on a number the server picks among the free ones (it also clears
// stale lock files left by killed servers). Stopped with SIGTERM on destruction, so that the
// server removes its own lock file and socket. `name()` is empty when it did not start.
class XvfbDisplay {
 public:
  XvfbDisplay(int width, int height);
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;
  const std::string& name() const { return name_; }

 private:
  Context ctx_ = Context::root();
  Process proc_;
  std::string name_;
};

}  // namespace kelto::video::testing
