// Helpers for cutting one fuzz input into the several messages a target feeds its parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kelto::fuzz {

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The lines of `text` (split at "\n"; the terminators are not kept).
inline std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) {
      out.push_back(text);
      break;
    }
    out.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Framed records: one tag byte, a two-byte big-endian length, then that many bytes (or what is
// left of the input).
struct Record {
  std::uint8_t tag = 0;
  std::span<const std::byte> bytes;
  std::string_view text() const {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
};

class RecordReader {
 public:
  RecordReader(const std::uint8_t* data, std::size_t size)
      : data_(reinterpret_cast<const std::byte*>(data), size) {}

  std::optional<Record> next() {
    if (data_.size() < 3) return std::nullopt;
    Record r;
    r.tag = static_cast<std::uint8_t>(data_[0]);
    std::size_t len =
        (static_cast<std::size_t>(data_[1]) << 8) | static_cast<std::size_t>(data_[2]);
    data_ = data_.subspan(3);
    if (len > data_.size()) len = data_.size();
    r.bytes = data_.first(len);
    data_ = data_.subspan(len);
    return r;
  }

 private:
  std::span<const std::byte> data_;
};

}  // namespace kelto::fuzz
