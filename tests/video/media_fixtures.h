// Short real encoder streams made at test time with ffmpeg's lavfi test source.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace kelto::video::testing
