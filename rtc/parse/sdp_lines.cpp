/*
 * Cuts attribute values into words and appends finished lines to a string the caller owns, so the
 * order of the calls is the order of the lines. The words are views into the caller's text and
 * must not outlive it.
 */
#include "rtc/parse/sdp_lines.h"

#include <openssl/rand.h>

#include <algorithm>

namespace kelto::rtc::sdp_lines {
namespace {

std::string randomDigits(std::size_t n) {
  unsigned char buf[32];
  n = std::min(n, sizeof buf);
  if (RAND_bytes(buf, static_cast<int>(n)) != 1) std::fill(buf, buf + n, 7);
  std::string s;
  for (std::size_t i = 0; i < n; ++i)
    s.push_back(static_cast<char>('0' + buf[i] % 10));
  // A leading zero would make the number shorter than its digits, so it becomes 1.
  if (s[0] == '0') s[0] = '1';
  return s;
}

}  // namespace

std::vector<std::string_view> splitSpaces(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ')
      ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ')
      ++j;
    // Trailing spaces end with j equal to i, so "a b " gives two words and no empty third.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

void line(std::string& out, std::string_view a, std::string_view b, std::string_view c) {
  out.append(a).append(b).append(c).append("\r\n");
}

void writeSessionStart(std::string& out) {
  line(out, "v=0");
  // Eighteen digits stay below 2^63, so the session id fits a signed 64-bit number.
  line(out, "o=- ", randomDigits(18), " 2 IN IP4 127.0.0.1");
  line(out, "s=-");
  line(out, "t=0 0");
}

void writeIceAndFingerprint(std::string& out, std::string_view ufrag, std::string_view pwd,
                            std::string_view fingerprint) {
  line(out, "a=ice-ufrag:", ufrag);
  line(out, "a=ice-pwd:", pwd);
  line(out, "a=ice-options:trickle");
  line(out, "a=fingerprint:", fingerprint);
}

}  // namespace kelto::rtc::sdp_lines
