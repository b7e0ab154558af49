// The line-level text of session descriptions, shared by the SDP and candidate parsers and the
// writers: the words of a value, whole numbers, and lines written with their "\r\n".
#pragma once

#include <charconv>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kelto::rtc::sdp_lines {

// The words of a value, split at runs of spaces.
std::vector<std::string_view> splitSpaces(std::string_view s);

// A whole decimal number, nothing before or after it.
template <class T>
bool parseNumber(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Appends a, b and c as one line.
void line(std::string& out, std::string_view a, std::string_view b = {}, std::string_view c = {});

// The lines our descriptions start with: version, origin with a random session id, session
// name and time.
void writeSessionStart(std::string& out);

// Our ICE credentials, "a=ice-options:trickle" and our certificate's fingerprint.
void writeIceAndFingerprint(std::string& out, std::string_view ufrag, std::string_view pwd,
                            std::string_view fingerprint);

}  // namespace kelto::rtc::sdp_lines
