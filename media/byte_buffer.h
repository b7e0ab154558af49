// The buffer an encoded frame travels in, from the encoder's reader to the RTP packetizer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kelto::media {

// A move-only byte buffer whose contents are not initialised on allocation: frames are written
// over in full right after they are made, so zeroing them first would be wasted work.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  explicit ByteBuffer(std::size_t size)
      : data_(size == 0 ? nullptr : std::make_unique_for_overwrite<std::uint8_t[]>(size)),
        size_(size) {}

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<std::uint8_t> span() { return {data_.get(), size_}; }
  std::span<const std::uint8_t> span() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

}  // namespace kelto::media
