/*
 * Sets process environment variables around the loading of an optional ".env" file. Brand values
 * are captured before the load and written back after it, so those the launcher resolved win over
 * the file's. The two steps must stay on either side of the load.
 */
#include "core/startup_env.h"

#include <array>
#include <filesystem>
#include <string>

#include "base/env.h"
#include "base/utf8.h"
#include "config/dotenv.h"

namespace kelto::core {

std::function<void()> preserveDesktopBrandEnvironment() {
  if (getEnv("TARVO_DESKTOP_BRAND_RESOLVED") != "1") return [] {};
  static constexpr std::array<const char*, 3> kNames = {"TARVO_CLIENT_TOKEN", "TARVO_BRAND_TOKEN",
                                                        "TARVO_SESSION_INVITE_TOKEN"};
  std::array<std::string, 3> saved;
  for (std::size_t i = 0; i < kNames.size(); ++i)
    saved[i] = getEnv(kNames[i]);
  return [saved] {
    // A name saved as empty is set to empty, which overrides a value the file gave it.
    for (std::size_t i = 0; i < kNames.size(); ++i)
      setEnv(kNames[i], saved[i]);
    setEnv("TARVO_DESKTOP_BRAND_RESOLVED", "1");
  };
}

void prepareEnvironment() {
  applyClientOSDefault();
  setEnv("TARVO_PORTAL_REMOTE_DESKTOP", "1");
  const auto restore = preserveDesktopBrandEnvironment();
  const std::string dir = utf8::trimmed(getEnv("TARVO_DESKTOP_DIR"));
  if (!dir.empty() && dir.front() == '/') {
    config::LoadDotEnv((std::filesystem::path(dir) / ".env").string());
  }
  restore();
  setEnv("TARVO_DESKTOP_BRAND_RESOLVED", "1");
}

}  // namespace kelto::core
