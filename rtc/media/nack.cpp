#include "rtc/media/nack.h"

#include <algorithm>
#include <cstring>

namespace kelto::rtc {

void PacketHistory::store(const RtpHeader& header, const RtpPayload& payload,
                          const std::shared_ptr<const void>* bodyOwner) {
  Slot& s = slots_[header.sequenceNumber % slots_.size()];
  const bool referenced = bodyOwner != nullptr && *bodyOwner != nullptr;
  const std::size_t headerSize = header.marshalSize();
  s.bytes.resize(headerSize + payload.prefix.size() + (referenced ? 0 : payload.body.size()));
  header.marshalTo(s.bytes);
  std::byte* p = s.bytes.data() + headerSize;
  if (!payload.prefix.empty()) std::memcpy(p, payload.prefix.data(), payload.prefix.size());
  if (referenced) {
    s.owner = *bodyOwner;
    s.body = payload.body;
  } else {
    s.owner.reset();
    s.body = {};
    if (!payload.body.empty()) {
      std::memcpy(p + payload.prefix.size(), payload.body.data(), payload.body.size());
    }
  }
  s.used = true;
  s.sequenceNumber = header.sequenceNumber;
}

const PacketHistory::Packet* PacketHistory::find(std::uint16_t sequenceNumber) const {
  const Slot& s = slots_[sequenceNumber % slots_.size()];
  if (!s.used || s.sequenceNumber != sequenceNumber) return nullptr;
  return &s;
}

namespace {

class HistoryWriter final : public RtpWriter {
 public:
  using Store =
      std::function<void(const RtpHeader&, const RtpPayload&, const std::shared_ptr<const void>*)>;
  HistoryWriter(Store store, std::shared_ptr<RtpWriter> next)
      : store_(std::move(store)), next_(std::move(next)) {}
  Result<std::size_t> write(const RtpHeader& h, const RtpPayload& p, RtpAttributes& a) override {
    store_(h, p, a.bodyOwner);
    return next_->write(h, p, a);
  }

 private:
  Store store_;
  std::shared_ptr<RtpWriter> next_;
};

class NackReader final : public RtcpReader {
 public:
  NackReader(NackResponderInterceptor& owner, std::shared_ptr<RtcpReader> next)
      : owner_(owner), next_(std::move(next)) {}
  void read(std::span<const std::byte> raw, std::span<const RtcpMessage> packets) override {
    for (const auto& m : packets) {
      if (const auto* nack = std::get_if<RtcpNack>(&m)) owner_.respond(*nack);
    }
    if (next_) next_->read(raw, packets);
  }

 private:
  NackResponderInterceptor& owner_;
  std::shared_ptr<RtcpReader> next_;
};

class SequenceReader final : public RtpReader {
 public:
  SequenceReader(NackGeneratorInterceptor& owner, std::shared_ptr<RtpReader> next)
      : owner_(owner), next_(std::move(next)) {}
  void read(const RtpHeader& h, std::span<const std::byte> payload) override {
    owner_.received(h.ssrc, h.sequenceNumber);
    if (next_) next_->read(h, payload);
  }

 private:
  NackGeneratorInterceptor& owner_;
  std::shared_ptr<RtpReader> next_;
};

}  // namespace

std::shared_ptr<RtcpReader> NackResponderInterceptor::bindRTCPReader(
    std::shared_ptr<RtcpReader> reader) {
  return std::make_shared<NackReader>(*this, std::move(reader));
}

std::shared_ptr<RtpWriter> NackResponderInterceptor::bindLocalStream(
    const StreamInfo* info, std::shared_ptr<RtpWriter> writer) {
  if (info == nullptr || !info->hasFeedback("nack")) return writer;
  auto stream = std::make_shared<Stream>(historySize_);
  stream->next = writer;
  {
    std::lock_guard lock(mu_);
    streams_[info->ssrc] = stream;
  }
  std::weak_ptr<Stream> weak = stream;
  return std::make_shared<HistoryWriter>(
      [weak](const RtpHeader& h, const RtpPayload& p, const std::shared_ptr<const void>* owner) {
        if (auto s = weak.lock()) {
          std::lock_guard lock(s->mu);
          s->history.store(h, p, owner);
        }
      },
      std::move(writer));
}

void NackResponderInterceptor::unbindLocalStream(const StreamInfo& info) {
  std::lock_guard lock(mu_);
  streams_.erase(info.ssrc);
}

std::size_t NackResponderInterceptor::respond(const RtcpNack& nack) {
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(nack.mediaSsrc);
    if (it == streams_.end()) return 0;
    stream = it->second;
  }
  std::size_t sent = 0;
  std::vector<std::byte> copy;
  std::shared_ptr<const void> owner;  // keeps `body` alive once the slot is reused
  std::span<const std::byte> body;
  for (std::uint16_t seq : nack.lost) {
    {
      std::lock_guard lock(stream->mu);
      const auto* packet = stream->history.find(seq);
      if (packet == nullptr) continue;
      copy = packet->bytes;
      owner = packet->owner;
      body = packet->body;
    }
    auto parsed = parseRtp(copy);
    if (!parsed) continue;
    RtpAttributes attrs;
    attrs.retransmission = true;
    // A writer that queues the packet keeps the body's owner, as for the original.
    if (owner) attrs.bodyOwner = &owner;
    if (stream->next->write(parsed->header, RtpPayload{parsed->payload, body}, attrs)) ++sent;
  }
  return sent;
}

std::shared_ptr<RtcpWriter> NackGeneratorInterceptor::bindRTCPWriter(
    std::shared_ptr<RtcpWriter> writer) {
  std::lock_guard lock(mu_);
  writer_ = writer;
  return writer;
}

std::shared_ptr<RtpReader> NackGeneratorInterceptor::bindRemoteStream(
    const StreamInfo& info, std::shared_ptr<RtpReader> reader) {
  if (!info.hasFeedback("nack")) return reader;
  armEvery(kInterval);
  return std::make_shared<SequenceReader>(*this, std::move(reader));
}

void NackGeneratorInterceptor::unbindRemoteStream(const StreamInfo& info) {
  std::lock_guard lock(mu_);
  streams_.erase(info.ssrc);
}

Status NackGeneratorInterceptor::close() {
  closed_ = true;
  return {};
}

void NackGeneratorInterceptor::tick() {
  if (closed_) return;
  writeRtcpEach(mu_, writer_, pending(), &appendNack);
}

namespace {
constexpr std::uint8_t kAsks = 3;
}  // namespace

void NackGeneratorInterceptor::received(std::uint32_t ssrc, std::uint16_t seq) {
  constexpr auto window = static_cast<std::int64_t>(kMaxMissing);
  std::lock_guard lock(mu_);
  Stream& s = streams_[ssrc];
  if (!s.started) {
    s.started = true;
    s.highest = seq;
    return;
  }
  const auto ahead = static_cast<std::int16_t>(seq - static_cast<std::uint16_t>(s.highest));
  const std::int64_t unwrapped = s.highest + ahead;
  auto slot = [&s](std::int64_t k) -> std::uint8_t& {
    return s.asks[static_cast<std::size_t>(k % window)];
  };
  if (ahead <= 0) {
    // A late packet within the ring is no longer missing; an older one was given up already.
    if (ahead < 0 && -ahead <= window && unwrapped >= 0) {
      std::uint8_t& a = slot(unwrapped);
      if (a != 0) --s.missing;
      a = 0;
    }
    return;
  }
  // The ring moves up to end below `unwrapped`: the slots of the numbers it leaves take those
  // it gains, the old highest (received) and the gap after it (missing). Of a gap wider than
  // the ring only the newest packets are asked for, and a leap costs no more than the ring.
  for (std::int64_t k = std::max(s.highest, unwrapped - window); k < unwrapped; ++k) {
    std::uint8_t& a = slot(k);
    if (a != 0) --s.missing;
    a = k == s.highest ? 0 : kAsks;
    if (a != 0) ++s.missing;
  }
  s.highest = unwrapped;
}

std::vector<RtcpNack> NackGeneratorInterceptor::pending() {
  constexpr auto window = static_cast<std::int64_t>(kMaxMissing);
  std::vector<RtcpNack> out;
  std::lock_guard lock(mu_);
  for (auto& [ssrc, s] : streams_) {
    if (s.missing == 0) continue;
    RtcpNack nack{senderSsrc_, ssrc, {}};
    nack.lost.reserve(s.missing);
    // Oldest first.
    for (std::int64_t k = s.highest - window; k < s.highest; ++k) {
      if (k < 0) continue;
      std::uint8_t& a = s.asks[static_cast<std::size_t>(k % window)];
      if (a == 0) continue;
      nack.lost.push_back(static_cast<std::uint16_t>(k));
      if (--a == 0) --s.missing;
    }
    out.push_back(std::move(nack));
  }
  return out;
}

}  // namespace kelto::rtc
