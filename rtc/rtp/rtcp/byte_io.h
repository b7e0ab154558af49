// Big-endian reads and writes for the RTCP packet files. Reads take an offset the caller has
// already checked against the span's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kelto::rtc::rtcp_io {

inline unsigned u8(std::span<const std::byte> b, std::size_t i) {
  return std::to_integer<unsigned>(b[i]);
}
inline std::uint16_t u16(std::span<const std::byte> b, std::size_t i) {
  return static_cast<std::uint16_t>((u8(b, i) << 8) | u8(b, i + 1));
}
inline std::uint32_t u24(std::span<const std::byte> b, std::size_t i) {
  return (std::uint32_t{u8(b, i)} << 16) | (std::uint32_t{u8(b, i + 1)} << 8) | u8(b, i + 2);
}
inline std::uint32_t u32(std::span<const std::byte> b, std::size_t i) {
  return (std::uint32_t{u16(b, i)} << 16) | u16(b, i + 2);
}

inline void put8(std::vector<std::byte>& out, unsigned v) {
  out.push_back(std::byte(v & 0xff));
}
inline void put16(std::vector<std::byte>& out, std::uint16_t v) {
  put8(out, v >> 8);
  put8(out, v);
}
inline void put24(std::vector<std::byte>& out, std::uint32_t v) {
  put8(out, v >> 16);
  put8(out, v >> 8);
  put8(out, v);
}
inline void put32(std::vector<std::byte>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
}

}  // namespace kelto::rtc::rtcp_io
