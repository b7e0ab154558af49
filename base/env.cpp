#include "base/env.h"

#include <charconv>
#include <cstdlib>

#include "base/utf8.h"

namespace kelto {

std::string sanitize(std::string_view value) {
  std::string_view v = utf8::trimSpace(value);
  while (!v.empty() && v.front() == '`')
    v.remove_prefix(1);
  while (!v.empty() && v.back() == '`')
    v.remove_suffix(1);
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
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+' || (digits.front() == '-' && v.front() == '+')) {
    return fallback;
  }
  std::int64_t out = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return fallback;
  return out;
}

std::string runtimeOS() {
  return utf8::trimmed(envOr("TARVO_CLIENT_OS", "darwin"));
}

void applyClientOSDefault() {
  if (utf8::trimSpace(getEnv("TARVO_CLIENT_OS")).empty()) {
    setEnv("TARVO_CLIENT_OS", "darwin/amd64");
  }
}

}  // namespace kelto
