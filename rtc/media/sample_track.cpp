/*
 * Splits whole encoded samples into RTP packets and writes them to the bound writer. WriteSample
 * copies the binding's writer and header under the mutex, packetizes with the lock released, then
 * stores the advanced sequence number for the next sample. bind() and unbind() may therefore run
 * during a write, which finishes on the writer it started with.
 */
#include "rtc/media/sample_track.h"

#include <functional>

#include "media/annexb.h"
#include "rtc/transport/media_sender.h"

namespace kelto::rtc {

Result<std::shared_ptr<LocalSampleTrack>> newLocalSampleTrack(RtpCodecCapability codec,
                                                              std::string id,
                                                              std::string streamId) {
  const auto known = media::codecFromMimeType(codec.mimeType);
  if (!known) return makeError("codec not supported: " + codec.mimeType);
  auto packetizer = makePacketizer(*known);
  // At rate 0 the RTP timestamp would never advance.
  if (codec.clockRate == 0) return makeError("codec clock rate is 0");
  return std::make_shared<LocalSampleTrack>(std::move(codec), std::move(id), std::move(streamId),
                                            std::move(packetizer));
}

bool decodesAlone(media::VideoCodec codec, std::span<const std::uint8_t> frame) {
  if (frame.empty()) return false;
  // The first bit of the VP8 frame tag is 0 for a key frame.
  if (codec == media::VideoCodec::vp8) return (frame[0] & 1u) == 0;
  constexpr unsigned kIdrSlice = 5;
  std::size_t from = 0;
  for (std::ptrdiff_t k; (k = media::annexb::findStartCode(frame, from)) >= 0;) {
    const auto at = static_cast<std::size_t>(k);
    const int len = media::annexb::startCodeLen(frame.subspan(at));
    // For 00 00 00 01 65 the start code is 4 bytes long and 0x65 & 0x1f = 5, an IDR slice. The
    // fallback of 3 keeps the scan moving forward.
    from = at + static_cast<std::size_t>(len > 0 ? len : 3);
    if (from < frame.size() && (frame[from] & 0x1fu) == kIdrSlice) return true;
  }
  return false;
}

void LocalSampleTrack::bind(std::uint32_t ssrc, std::uint8_t payloadType,
                            std::shared_ptr<RtpWriter> writer, std::uint16_t firstSequence,
                            std::uint32_t firstTimestamp) {
  std::lock_guard lock(mu_);
  writer_ = std::move(writer);
  awaitingKeyFrame_ = true;
  header_ = RtpHeader{};
  header_.ssrc = ssrc;
  header_.payloadType = payloadType;
  header_.sequenceNumber = firstSequence;
  firstTimestamp_ = firstTimestamp;
  elapsedNs_ = 0;
  // Tells a write still in progress that its sequence number belongs to an earlier binding.
  ++binding_;
}

void LocalSampleTrack::unbind() {
  std::lock_guard lock(mu_);
  writer_.reset();
}

Status LocalSampleTrack::WriteSample(media::MediaSample sample) {
  // The acquire pairs with the release in Done, so a writer on another thread sees the packetizer
  // as the previous one left it.
  if (writing_.exchange(true, std::memory_order_acquire)) {
    return makeError("a sample is being written already");
  }
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag.store(false, std::memory_order_release); }
  } done{writing_};
  std::shared_ptr<RtpWriter> writer;
  RtpHeader header;
  std::uint64_t binding = 0;
  const std::int64_t rate = codec_.clockRate;
  // Whole seconds and the remainder are scaled apart to keep the products small: 1.5 s at 90000 Hz
  // is 90000 + 45000 = 135000. Working from the total elapsed time stops rounding errors adding
  // up: three samples of 33333333 ns reach 8999, where separately truncated steps would reach
  // 8997.
  auto ticks = [rate](std::int64_t ns) {
    return static_cast<std::uint32_t>((ns / 1000000000) * rate +
                                      (ns % 1000000000) * rate / 1000000000);
  };
  {
    std::lock_guard lock(mu_);
    if (!writer_) return {};
    if (awaitingKeyFrame_ && kind_) {
      const std::span<const std::uint8_t> data(sample.data.data(), sample.data.size());
      // Returns before the elapsed time advances, so the first frame sent still carries
      // firstTimestamp_.
      if (!decodesAlone(*kind_, data)) return {};
    }
    awaitingKeyFrame_ = false;
    writer = writer_;
    header_.timestamp = firstTimestamp_ + ticks(elapsedNs_);
    if (sample.duration.count() > 0) elapsedNs_ += sample.duration.count();
    header = header_;
    binding = binding_;
  }
  // The sample is shared with whatever keeps its packets (the pacer's queue, the NACK
  // history), so that they hold a reference to the frame instead of a copy of every packet.
  auto shared = std::make_shared<const media::ByteBuffer>(std::move(sample.data));
  const std::span<const std::byte> frame(reinterpret_cast<const std::byte*>(shared->data()),
                                         shared->size());
  const std::shared_ptr<const void> owner = std::move(shared);
  // A payload body may lie outside the frame, and then the frame must not be named as its owner.
  // std::less_equal orders even unrelated pointers, for which the built-in comparison is
  // unspecified.
  const auto inFrame = [&frame](std::span<const std::byte> body) {
    const std::less_equal<const std::byte*> le;
    return !body.empty() && le(frame.data(), body.data()) &&
           le(body.data() + body.size(), frame.data() + frame.size());
  };
  RtpAttributes attrs;
  Status st = packetizer_->packetize(
      frame, kMaxRtpPayload, [&](const RtpPayload& payload, bool last) -> Status {
        header.marker = last;
        attrs = RtpAttributes{};
        // Points at a local variable: whoever keeps the packet beyond the write must copy the
        // shared_ptr, not the pointer.
        if (inFrame(payload.body)) attrs.bodyOwner = &owner;
        auto n = writer->write(header, payload, attrs);
        // A packet that did not leave keeps its number for the next one: the peer must see no
        // hole it would count as lost. A closed connection closes the track.
        if (!n) return n.error() == kConnectionClosed ? media::kTrackClosed : n.error();
        header.sequenceNumber++;
        return {};
      });
  {
    std::lock_guard lock(mu_);
    // After a new bind() the header already holds that binding's first sequence number, which must
    // not be overwritten.
    if (binding_ == binding) header_.sequenceNumber = header.sequenceNumber;
  }
  return st;
}

}  // namespace kelto::rtc
