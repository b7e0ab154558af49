#include "video/h264_annexb.h"

#include <algorithm>
#include <cstring>

namespace kelto::video {
namespace annexb {

namespace {

// Bits of a NAL unit's payload, most significant first, skipping emulation prevention bytes.
class annexBSliceBits {
 public:
  explicit annexBSliceBits(std::span<const std::uint8_t> data) : data_(data) {}

  std::optional<int> next() {
    if (left_ == 0) {
      if (pos_ >= data_.size()) return std::nullopt;
      std::uint8_t b = data_[pos_++];
      if (zeros_ >= 2 && b == 0x03) {
        if (pos_ >= data_.size()) return std::nullopt;
        b = data_[pos_++];
        if (b > 0x03) return std::nullopt;
        zeros_ = 0;
      }
      if (b == 0) {
        if (zeros_ < 255) ++zeros_;
      } else {
        zeros_ = 0;
      }
      cur_ = b;
      left_ = 8;
    }
    --left_;
    return (cur_ >> left_) & 1;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  std::uint8_t cur_ = 0;
  int left_ = 0;
  int zeros_ = 0;
};

}  // namespace

std::optional<std::uint32_t> firstMacroblockInSlice(std::span<const std::uint8_t> nal) {
  if (nal.size() <= 1) return std::nullopt;
  const int type = nal[0] & 0x1f;
  if (type != 1 && type != 5) return std::nullopt;
  annexBSliceBits bits(nal.subspan(1));
  int zeros = 0;
  for (;;) {
    auto b = bits.next();
    if (!b) return std::nullopt;
    if (*b == 1) break;
    if (++zeros > 31) return std::nullopt;
  }
  std::uint32_t rest = 0;
  for (int i = 0; i < zeros; ++i) {
    auto b = bits.next();
    if (!b) return std::nullopt;
    rest = (rest << 1) | static_cast<std::uint32_t>(*b);
  }
  return ((std::uint32_t{1} << zeros) - 1) + rest;
}

}  // namespace annexb

AnnexBAccessUnitReader::AnnexBAccessUnitReader(ByteReader* source)
    : source_(source), buf_(std::make_unique_for_overwrite<std::uint8_t[]>(kAnnexBReadBuffer)) {}

std::unique_ptr<AnnexBAccessUnitReader> NewAnnexBAccessUnitReader(ByteReader* source) {
  return std::make_unique<AnnexBAccessUnitReader>(source);
}

Status AnnexBAccessUnitReader::fill() {
  if (cap_ - end_ < kAnnexBReadChunk) {
    // Keep the bytes still referenced: the access unit being collected, or the pending unit.
    std::uint64_t keepPos = base_ + begin_;
    if (!list_.empty()) {
      keepPos = std::min(keepPos, list_.front().pos);
    } else if (pending_) {
      keepPos = std::min(keepPos, pending_->pos);
    }
    const std::size_t keep = static_cast<std::size_t>(keepPos - base_);
    const std::size_t held = end_ - keep;
    if (held + kAnnexBReadChunk > cap_) {
      std::size_t cap = cap_;
      while (held + kAnnexBReadChunk > cap)
        cap *= 2;
      auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
      std::memcpy(grown.get(), buf_.get() + keep, held);
      buf_ = std::move(grown);
      cap_ = cap;
    } else if (keep > 0) {
      std::memmove(buf_.get(), buf_.get() + keep, held);
    }
    base_ += keep;
    begin_ -= keep;
    end_ = held;
  }
  auto n = source_->read({buf_.get() + end_, kAnnexBReadChunk});
  if (!n.ok()) return n.error();
  end_ += *n;
  return {};
}

Result<AnnexBAccessUnitReader::Nal> AnnexBAccessUnitReader::nextNAL() {
  const auto view = [this](std::size_t from) {
    return std::span<const std::uint8_t>(buf_.get() + from, end_ - from);
  };
  std::ptrdiff_t at;
  std::size_t dropped = 0;
  while ((at = media::annexb::findStartCode(view(begin_))) < 0) {
    if (eof_) {
      begin_ = end_;
      return kEOF;
    }
    // Bytes before the first start code are dropped; the last three may begin one. An output
    // that never brings one is not an encoder's.
    if (end_ - begin_ > 3) {
      dropped += end_ - 3 - begin_;
      begin_ = end_ - 3;
    }
    if (dropped > kAnnexBMaxNAL) return makeError("annexb: no start code within 16 MiB");
    if (auto s = fill(); !s.ok()) {
      if (!isEOF(s.error())) return s.error();
      eof_ = true;
    }
  }
  begin_ += static_cast<std::size_t>(at);
  begin_ += static_cast<std::size_t>(media::annexb::startCodeLen(view(begin_)));
  const std::uint64_t nalPos = base_ + begin_;

  std::size_t scanned = 0;  // bytes of the unit already searched in full
  for (;;) {
    const std::size_t start = static_cast<std::size_t>(nalPos - base_);
    auto rest = view(start);
    if (auto i = media::annexb::findStartCode(rest, scanned); i >= 0) {
      std::size_t len = static_cast<std::size_t>(i);
      while (len > 0 && rest[len - 1] == 0)
        --len;
      begin_ = start + static_cast<std::size_t>(i);
      return Nal{nalPos, len};
    }
    if (eof_) {
      std::size_t len = rest.size();
      while (len > 0 && rest[len - 1] == 0)
        --len;
      begin_ = end_;
      if (len == 0) return kEOF;
      return Nal{nalPos, len};
    }
    if (rest.size() > kAnnexBMaxNAL) return makeError("annexb: no start code within 16 MiB");
    scanned = rest.size() >= 3 ? rest.size() - 3 : 0;
    if (auto s = fill(); !s.ok()) {
      if (!isEOF(s.error())) return s.error();
      eof_ = true;
    }
  }
}

media::ByteBuffer AnnexBAccessUnitReader::buildAnnexB() {
  std::size_t total = 0;
  for (const Nal& n : list_) {
    if (n.len > 0) total += 4 + n.len;
  }
  media::ByteBuffer out(total);
  std::uint8_t* p = out.data();
  for (const Nal& n : list_) {
    if (n.len == 0) continue;
    static constexpr std::uint8_t kStart[4] = {0, 0, 0, 1};
    std::memcpy(p, kStart, 4);
    std::memcpy(p + 4, buf_.get() + (n.pos - base_), n.len);
    p += 4 + n.len;
  }
  list_.clear();
  return out;
}

Result<media::ByteBuffer> AnnexBAccessUnitReader::NextAccessUnit() {
  if (source_ == nullptr) return kEOF;
  list_.clear();
  bool slice = false;
  bool delimiter = false;
  std::size_t total = 0;
  const auto append = [&](const Nal& n) {
    list_.push_back(n);
    total += 4 + n.len;
  };
  if (pending_) {
    const int type = bytes(*pending_)[0] & 0x1f;
    slice = type == 1 || type == 5;
    delimiter = type == 9;
    append(*pending_);
    pending_.reset();
  }
  for (;;) {
    auto nal = nextNAL();
    if (!nal.ok()) {
      if (isEOF(nal.error()) && !list_.empty()) return buildAnnexB();
      list_.clear();
      return nal.error();
    }
    if (nal->len == 0) continue;
    const auto b = bytes(*nal);
    const int type = b[0] & 0x1f;
    bool boundary = false;
    switch (type) {
      case 9:
        if (slice) {
          boundary = true;
        } else {
          delimiter = true;
        }
        break;
      case 6:
      case 7:
      case 8:
      case 14:
      case 15:
      case 16:
      case 17:
      case 18:
        boundary = slice;
        break;
      case 1:
      case 5:
        if (slice && !delimiter && annexb::firstMacroblockInSlice(b) == 0u) {
          boundary = true;
        } else {
          slice = true;
        }
        break;
      default:
        break;
    }
    if (boundary) {
      pending_ = *nal;
      return buildAnnexB();
    }
    append(*nal);
    if (total > kAnnexBMaxAccessUnit) {
      list_.clear();
      return makeError("annexb: access unit larger than 32 MiB");
    }
  }
}

}  // namespace kelto::video
