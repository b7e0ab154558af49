// The local video track: whole encoded samples in, RTP packets out through the interceptor
// chain once the connection has bound it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "media/sample.h"
#include "rtc/media/interceptor.h"
#include "rtc/parse/rtp_codec.h"
#include "rtc/rtp/rtp_packetizer.h"

namespace kelto::rtc {

// Largest RTP payload: packets stay within 1200 bytes with room for the abs-send-time
// extension in either form.
inline constexpr std::size_t kRtpMtu = 1200;
inline constexpr std::size_t kMaxRtpPayload = kRtpMtu - 12 - 8;

// A local video track fed with whole samples. Until the connection binds it, samples are
// dropped without error (as before the peer has connected); after each binding, samples are
// dropped the same way until one the peer can decode on its own (a VP8 key frame, an H.264
// access unit with an IDR slice): an encoder started before the connection was up has its key
// frame dropped, and the frames after it would only make the peer ask for another. Once the
// connection has closed, writes fail with media::kTrackClosed. Each sample advances the RTP
// timestamp by its duration at the codec's clock rate (kept exact over many samples).
class LocalSampleTrack final : public media::SampleTrack {
 public:
  LocalSampleTrack(RtpCodecCapability codec, std::string id, std::string streamId,
                   std::unique_ptr<Packetizer> packetizer)
      : codec_(std::move(codec)),
        id_(std::move(id)),
        streamId_(std::move(streamId)),
        packetizer_(std::move(packetizer)),
        kind_(media::codecFromMimeType(codec_.mimeType)) {}

  Status WriteSample(media::MediaSample sample) override;

  const RtpCodecCapability& codec() const { return codec_; }
  const std::string& id() const { return id_; }
  const std::string& streamId() const { return streamId_; }

  // Used by the sender: the stream's SSRC, payload type, the writer of the interceptor chain
  // and the first sequence number and timestamp.
  void bind(std::uint32_t ssrc, std::uint8_t payloadType, std::shared_ptr<RtpWriter> writer,
            std::uint16_t firstSequence, std::uint32_t firstTimestamp);
  void unbind();

 private:
  RtpCodecCapability codec_;
  std::string id_;
  std::string streamId_;
  // Samples are written by one thread at a time (the streaming loop); a second writer at the
  // same moment is refused. The packetizer is the writer's alone.
  std::atomic<bool> writing_{false};
  std::unique_ptr<Packetizer> packetizer_;
  // The binding, read and advanced under mu_, which is never held while the writer is called.
  std::mutex mu_;
  std::shared_ptr<RtpWriter> writer_;
  std::optional<media::VideoCodec> kind_;
  bool awaitingKeyFrame_ = true;  // since the last binding, no frame has gone out
  RtpHeader header_;
  std::uint32_t firstTimestamp_ = 0;
  std::int64_t elapsedNs_ = 0;
  std::uint64_t binding_ = 0;  // bind() calls
};

// Whether a frame decodes without any before it: a VP8 key frame, or an H.264 access unit (Annex
// B) holding an IDR slice.
bool decodesAlone(media::VideoCodec codec, std::span<const std::uint8_t> frame);

// Makes a track for "video/VP8" or "video/H264"; other types fail.
Result<std::shared_ptr<LocalSampleTrack>> newLocalSampleTrack(RtpCodecCapability codec,
                                                              std::string id, std::string streamId);

}  // namespace kelto::rtc
