/*
 * Chooses one offered payload type for the screen track and builds the answer section around it.
 * The offer's formats are tried in order and ranked; the winner's feedback entries and the offered
 * header extensions are then cut down to what the engine has too. The results go into the section
 * and into the fields beside it, so both tell the same.
 */
#include "rtc/media/screen_video_answer.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "media/codec.h"

namespace kelto::rtc {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A decimal number written whole, in [low, high].
std::optional<int> numberIn(std::string_view text, int low, int high) {
  int n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be used up, so "96x" fails here; an empty or overflowing text fails
  // through ec.
  if (ec != std::errc() || p != text.data() + text.size() || n < low || n > high) {
    return std::nullopt;
  }
  return n;
}

}  // namespace

std::optional<ScreenVideoAnswer> answerScreenVideo(const MediaEngine& engine,
                                                   const ScreenVideoTrack& track,
                                                   const SdpMedia& offered) {
  const RtpCodecCapability& want = track.codec;
  const auto codec = media::codecFromMimeType(want.mimeType);
  if (!codec) return std::nullopt;
  const bool h264 = *codec == media::VideoCodec::h264;
  std::string wantProfile = lower(fmtpValue(want.sdpFmtpLine, "profile-level-id"));
  std::optional<SdpCodec> chosen;
  // Starts below the lowest rank, 0, so the first usable format is taken even without a profile
  // match. A tie keeps the earlier one. For a wanted 42e01f, sendable offers of 42001f and then
  // 42e034 rank 0 and 1, and the loop ends with the second.
  int rank = -1;
  for (const auto& f : offered.formats) {
    const auto pt = numberIn(f, 0, 127);
    if (!pt) continue;
    auto c = offered.codec(*pt);
    if (!c || media::codecFromSdpName(c->name) != codec || c->clockRate != want.clockRate) {
      continue;
    }
    int r = 0;
    if (h264) {
      if (!canSendH264Format(c->fmtp)) continue;
      std::string profile = lower(fmtpValue(c->fmtp, "profile-level-id"));
      // profile_idc and the constraint byte decide; the level does not.
      r = profile.size() >= 4 && wantProfile.size() >= 4 &&
                  profile.substr(0, 4) == wantProfile.substr(0, 4)
              ? 1
              : 0;
    }
    if (r > rank) {
      rank = r;
      chosen = c;
    }
    if (r == 1 || !h264) break;
  }
  if (!chosen) return std::nullopt;
  ScreenVideoAnswer out;
  // Our feedback entries that the offer also has for this payload type.
  std::vector<std::string> ours;
  for (const auto& c : engine.videoCodecs()) {
    if (media::codecFromMimeType(c.capability.mimeType) == codec) {
      ours = c.capability.rtcpFeedback;
      break;
    }
  }
  for (const auto& fb : ours) {
    if (std::find(chosen->feedback.begin(), chosen->feedback.end(), fb) != chosen->feedback.end())
      out.feedback.push_back(fb);
  }
  // Done before the codec is copied into the section below, which would otherwise keep the offer's
  // full feedback list.
  chosen->feedback = out.feedback;
  if (!h264) chosen->fmtp.clear();
  VideoSectionAnswer& a = out.section;
  a.codecs.push_back(*chosen);
  for (auto line : offered.allAttributes("extmap")) {
    // "<id>[/direction] <uri> [attributes]"
    auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view head = line.substr(0, space);
    // The direction is cut off first, so "3/recvonly" gives 3. An id of 0 or above 255 skips the
    // line.
    const auto id = numberIn(head.substr(0, head.find('/')), 1, 255);
    std::string_view rest = line.substr(space + 1);
    std::string uri(rest.substr(0, rest.find(' ')));
    if (!id || !engine.hasVideoExtension(uri)) continue;
    a.extmaps.emplace_back(*id, uri);
    out.extensions.push_back({uri, *id});
  }
  a.direction = "sendonly";
  a.msid = track.msid;
  a.ssrc = track.ssrc;
  a.cname = track.cname;
  a.rtcpReducedSize = offered.hasAttribute("rtcp-rsize");
  out.payloadType = static_cast<std::uint8_t>(chosen->payloadType);
  return out;
}

}  // namespace kelto::rtc
