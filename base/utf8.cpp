/*
 * Decodes UTF-8 strictly and builds white-space trimming on it, while case folding compares single
 * bytes. Trimming narrows a view and copies nothing. An invalid sequence is not white space, so it
 * stops the trim from either side.
 */
#include "base/utf8.h"

namespace kelto::utf8 {

std::pair<char32_t, std::size_t> decode(std::string_view s) {
  if (s.empty()) return {kInvalid, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // C0 and C1 are left out, as they could only start overlong forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kInvalid, 1};
  }
  if (s.size() < len) return {kInvalid, 1};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kInvalid, 1};
    // E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (E0 80 AF gives 0x2F, below 0x800), surrogates and values past
  // Unicode's end.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kInvalid, 1};
  return {cp, len};
}

bool isSpace(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    const auto [cp, len] = decode(s);
    if (cp == kInvalid || !isSpace(cp)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Find the start of the last code point (at most four bytes back).
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    const auto [cp, len] = decode(s.substr(start));
    // The sequence must reach the end of the view: for a space followed by a stray 0x80, start
    // lands on the space, whose length 1 falls short of 2, so nothing is trimmed.
    if (cp == kInvalid || start + len != s.size() || !isSpace(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace kelto::utf8
