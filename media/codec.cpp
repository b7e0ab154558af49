/*
 * Resolves a codec name from settings, SDP or a media type to its enum value by scanning
 * kVideoCodecs with one shared template. The first matching row wins, and a name found in no row
 * gives an empty optional.
 */
#include "media/codec.h"

#include "base/utf8.h"

namespace kelto::media {
namespace {

template <class Match>
std::optional<VideoCodec> find(Match match) {
  for (const VideoCodecInfo& c : kVideoCodecs) {
    if (match(c)) return c.codec;
  }
  return std::nullopt;
}

}  // namespace

std::optional<VideoCodec> codecFromId(std::string_view id) {
  return find([id](const VideoCodecInfo& c) { return c.id == id; });
}

std::optional<VideoCodec> codecFromSdpName(std::string_view name) {
  return find([name](const VideoCodecInfo& c) { return utf8::asciiEqualFold(c.sdpName, name); });
}

std::optional<VideoCodec> codecFromMimeType(std::string_view mimeType) {
  return find(
      [mimeType](const VideoCodecInfo& c) { return utf8::asciiEqualFold(c.mimeType, mimeType); });
}

}  // namespace kelto::media
