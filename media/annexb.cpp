#include "media/annexb.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelto::media::annexb {

namespace {

// The start code whose 00 00 pair begins at j, reported at its first zero when it has four
// bytes and that zero lies inside the search.
std::ptrdiff_t startCodeAt(const std::uint8_t* d, std::size_t j, std::size_t from) {
  if (j > from && d[j - 1] == 0) --j;
  return static_cast<std::ptrdiff_t>(j);
}

}  // namespace

std::ptrdiff_t findStartCode(std::span<const std::uint8_t> data, std::size_t from) {
  const std::uint8_t* d = data.data();
  const std::size_t n = data.size();
  std::size_t j = from;
#if defined(__SSE2__)
  // Sixteen positions at a time: the bytes at j, j+1 and j+2 compared with 00, 00 and 01 in
  // three overlapping loads. Coded data has a 01 byte every few hundred bytes but almost never
  // the whole pattern, so this runs far ahead of a byte search for 01 that stops at each.
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  while (n >= 18 && j <= n - 18) {
    const auto* p = reinterpret_cast<const __m128i*>(d + j);
    const __m128i a = _mm_cmpeq_epi8(_mm_loadu_si128(p), zero);
    const __m128i b =
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + j + 1)), zero);
    const __m128i c =
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + j + 2)), one);
    const int mask = _mm_movemask_epi8(_mm_and_si128(_mm_and_si128(a, b), c));
    if (mask != 0) return startCodeAt(d, j + static_cast<std::size_t>(__builtin_ctz(mask)), from);
    j += 16;
  }
#endif
  for (; j < n && n - j >= 3; ++j) {
    if (d[j + 2] == 1 && d[j + 1] == 0 && d[j] == 0) return startCodeAt(d, j, from);
  }
  return -1;
}

int startCodeLen(std::span<const std::uint8_t> d) {
  if (d.size() >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1) return 3;
  if (d.size() >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1) return 4;
  return 0;
}

}  // namespace kelto::media::annexb
