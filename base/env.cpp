#include "base/env.h"

#include <charconv>
#include <cstdlib>

#include "base/host_identity.h"
#include "base/utf8.h"

extern char** environ;

namespace kelto {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// The order matters: backquotes must go before the quotes inside them can be seen as the outer
// pair. A backquoted "abc " loses its backquotes, then its quotes, and the last trim leaves abc.
std::string sanitize(std::string_view value) {
  std::string_view v = utf8::trimSpace(value);
  while (!v.empty() && v.front() == '`')
    v.remove_prefix(1);
  while (!v.empty() && v.back() == '`')
    v.remove_suffix(1);
  // The size check keeps a lone quote, which is both front and back, from being taken for a pair.
  if (v.size() >= 2 && v.front() == v.back() && (v.front() == '"' || v.front() == '\'')) {
    v = v.substr(1, v.size() - 2);
  }
  return std::string(utf8::trimSpace(v));
}

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

void setEnv(const char* name, std::string_view value) {
  ::setenv(name, std::string(value).c_str(), 1);
}

std::string envOr(const char* name, std::string_view fallback) {
  std::string v = sanitize(getEnv(name));
  return v.empty() ? std::string(fallback) : v;
}

std::int64_t envInt(const char* name, std::int64_t fallback) {
  const std::string v = sanitize(getEnv(name));
  std::string_view digits = v;
  // std::from_chars accepts a minus sign but no plus, so one plus is dropped here; the next test
  // then refuses "++5" and "+-5".
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+' || (digits.front() == '-' && v.front() == '+')) {
    return fallback;
  }
  std::int64_t out = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // Parsing must reach the end: "12x" stops at the x and gives the fallback, as does a number too
  // large for 64 bits.
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return fallback;
  return out;
}

bool secretForChildren(std::string_view name) {
  if (name == "TARVO_CLIENT_TOKEN" || name == "TARVO_BRAND_TOKEN" ||
      name == "TARVO_SESSION_INVITE_TOKEN") {
    return true;
  }
  constexpr std::string_view kProxySuffix = "_proxy";
  // The strict comparison demands at least one character before the suffix, so "_proxy" alone does
  // not match.
  return name.size() > kProxySuffix.size() &&
         equalsIgnoringCase(name.substr(name.size() - kProxySuffix.size()), kProxySuffix) &&
         !equalsIgnoringCase(name, "no_proxy");
}

std::vector<std::string> childEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos || secretForChildren(entry.substr(0, eq))) continue;
    out.emplace_back(entry);
  }
  return out;
}

std::string runtimeOS() {
  return utf8::trimmed(envOr("TARVO_CLIENT_OS", std::string(thisHost().os)));
}

void applyClientOSDefault() {
  if (utf8::trimSpace(getEnv("TARVO_CLIENT_OS")).empty()) {
    setEnv("TARVO_CLIENT_OS", std::string(thisHost().clientOS));
  }
}

}  // namespace kelto
