/*
 * Gives tests a temporary folder and real encoded video, made by running ffmpeg through the shell.
 * encodeTestStream has the encoder write into its own TempDir and loads the file into memory
 * before the folder is removed on return.
 */
#include "tests/video/media_fixtures.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace kelto::video::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelto-video-XXXXXX").string();
  // mkdtemp fills in the X characters in place. On failure path_ stays empty, and the destructor
  // then removes nothing.
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string TempDir::script(const std::string& name, const std::string& body) const {
  const std::string p = path_ + "/" + name;
  {
    // The inner block closes the file before the path is returned, so the script is complete when
    // a caller runs it.
    std::ofstream out(p, std::ios::trunc);
    out << "#!/bin/sh\n" << body << "\n";
  }
  ::chmod(p.c_str(), 0755);
  return p;
}

std::vector<std::uint8_t> encodeTestStream(Codec codec, int width, int height, int frames,
                                           int fps) {
  TempDir dir;
  const std::string out = dir.path() + (codec == Codec::VP8IVF ? "/s.ivf" : "/s.h264");
  const std::string src = "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
                          ":rate=" + std::to_string(fps);
  std::string enc;
  if (codec == Codec::VP8IVF) {
    enc = "-c:v libvpx -deadline realtime -cpu-used 8 -b:v 4000k -g " + std::to_string(fps) +
          " -f ivf";
  } else {
    // aud=insert puts an access unit delimiter before each picture, and dump_extra repeats the
    // parameter sets in the stream itself.
    enc = "-c:v libx264 -preset ultrafast -profile:v baseline -tune zerolatency -g " +
          std::to_string(fps) + " -bsf:v h264_metadata=aud=insert,dump_extra -f h264";
  }
  const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i " + src +
                          " -frames:v " + std::to_string(frames) + " -pix_fmt yuv420p " + enc +
                          " -y " + out;
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(out, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace kelto::video::testing
