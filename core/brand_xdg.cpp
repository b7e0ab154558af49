// Configuration and cache folders on systems that follow the XDG base directory rules.
#include "base/env.h"
#include "core/brand.h"

namespace kelto::core {
namespace {

// $<variable> when it holds an absolute path (relative ones are to be ignored), else
// $HOME/<fallback>, else empty.
std::string xdgDir(const char* variable, const char* fallback) {
  const std::string dir = getEnv(variable);
  if (!dir.empty() && dir.front() == '/') return dir;
  const std::string home = getEnv("HOME");
  if (home.empty()) return {};
  return home + "/" + fallback;
}

}  // namespace

std::string userConfigDir() {
  return xdgDir("XDG_CONFIG_HOME", ".config");
}

std::string userCacheDir() {
  return xdgDir("XDG_CACHE_HOME", ".cache");
}

}  // namespace kelto::core
