/*
 * Checks one UTF-8 file name in a single pass over its code points, which rejects bad encoding,
 * control characters and separators while it counts UTF-16 units. The tests on the last character,
 * the length and the device names follow, since they need the whole name.
 */
#include <array>
#include <string>

#include "base/utf8.h"
#include "cliptransfer/store.h"

namespace kelto::cliptransfer {

namespace {

constexpr std::size_t kMaxUTF16Units = 240;

// Only the part before the first dot counts, less trailing spaces and in ASCII upper case: "con
// .txt" gives "con ", then "CON", and is reserved. COM and LPT need exactly one digit from 1 to 9
// or a superscript, so "COM10" is not reserved.
bool reservedDeviceName(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.'))
    stem.remove_suffix(1);
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  static constexpr std::array<std::string_view, 6> kNames = {"CON", "PRN",    "AUX",
                                                             "NUL", "CONIN$", "CONOUT$"};
  for (auto n : kNames) {
    if (upper == n) return true;
  }
  if (upper.size() < 4) return false;
  const std::string_view prefix = std::string_view(upper).substr(0, 3);
  if (prefix != "COM" && prefix != "LPT") return false;
  const std::string_view rest = std::string_view(upper).substr(3);
  if (rest.size() == 1) return rest[0] >= '1' && rest[0] <= '9';
  // The superscript digits one, two and three.
  return rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3";
}

}  // namespace

bool ValidFileName(std::string_view name) {
  if (name.empty()) return false;
  std::size_t units = 0;
  char32_t last = 0;
  for (std::string_view rest = name; !rest.empty();) {
    const auto [cp, len] = utf8::decode(rest);
    if (cp == utf8::kInvalid) return false;
    rest.remove_prefix(len);
    if (cp < 0x20) return false;
    switch (cp) {
      case '<':
      case '>':
      case ':':
      case '"':
      case '/':
      case '\\':
      case '|':
      case '?':
      case '*':
        return false;
      default:
        break;
    }
    // A code point above 0xFFFF takes a surrogate pair in UTF-16.
    units += cp > 0xFFFF ? 2 : 1;
    last = cp;
  }
  if (last == '.' || last == ' ') return false;
  if (units > kMaxUTF16Units) return false;
  return !reservedDeviceName(name);
}

}  // namespace kelto::cliptransfer
