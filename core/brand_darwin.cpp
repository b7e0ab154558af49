// Configuration and cache folders on macOS, in the user's Library folder.
#include "base/env.h"
#include "core/brand.h"

namespace kelto::core {
namespace {

std::string inHome(const char* folder) {
  const std::string home = getEnv("HOME");
  if (home.empty()) return {};
  return home + "/" + folder;
}

}  // namespace

std::string userConfigDir() {
  return inHome("Library/Application Support");
}

std::string userCacheDir() {
  return inHome("Library/Caches");
}

}  // namespace kelto::core
