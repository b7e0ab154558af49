// Small text helpers: UTF-8 decoding, white-space trimming as our peers define it (Unicode
// White_Space), ASCII case folding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace kelto::utf8 {

inline constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the first code point of `s`: the code point and its length in bytes. An invalid or
// truncated sequence gives kInvalid with length 1; an empty input gives kInvalid with length 0.
std::pair<char32_t, std::size_t> decode(std::string_view s);

bool isSpace(char32_t cp);

// `s` without leading and trailing white space.
std::string_view trimSpace(std::string_view s);
inline std::string trimmed(std::string_view s) {
  return std::string(trimSpace(s));
}

constexpr char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

bool asciiEqualFold(std::string_view a, std::string_view b);

}  // namespace kelto::utf8
