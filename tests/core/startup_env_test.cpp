/*
 * Checks how prepareEnvironment merges a .env file with the process environment. The fixture
 * writes the file and points TARVO_DESKTOP_DIR at its directory; a test then sets any values the
 * launcher would have set, calls prepareEnvironment and reads the variables back.
 */
#include "core/startup_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/env.h"

namespace kelto::core {
namespace {

class StartupEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / "kelto-startup-env";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / ".env") << "TARVO_BRAND_TOKEN=fromfile\nTARVO_CLIENT_TOKEN=fromfile\n"
                                   "TARVO_VIDEO_FPS=30\n";
    // The environment belongs to the whole process, so values left by an earlier test would
    // otherwise count as already set.
    for (const char* n : {"TARVO_BRAND_TOKEN", "TARVO_CLIENT_TOKEN", "TARVO_VIDEO_FPS",
                          "TARVO_DESKTOP_BRAND_RESOLVED", "TARVO_SESSION_INVITE_TOKEN"}) {
      ::unsetenv(n);
    }
    setEnv("TARVO_DESKTOP_DIR", dir.string());
  }
  std::filesystem::path dir;
};

TEST_F(StartupEnvTest, DotEnvMaySupplyBrandVariablesUntilTheLauncherResolvedThem) {
  prepareEnvironment();
  EXPECT_EQ(getEnv("TARVO_BRAND_TOKEN"), "fromfile");
  EXPECT_EQ(getEnv("TARVO_DESKTOP_BRAND_RESOLVED"), "1");
  EXPECT_EQ(getEnv("TARVO_PORTAL_REMOTE_DESKTOP"), "1");
}

TEST_F(StartupEnvTest, ResolvedBrandIsProtectedFromTheDotEnvFile) {
  setEnv("TARVO_DESKTOP_BRAND_RESOLVED", "1");
  setEnv("TARVO_CLIENT_TOKEN", "launcher");
  prepareEnvironment();
  EXPECT_EQ(getEnv("TARVO_BRAND_TOKEN"), "");  // set back to empty, not left unset
  // std::getenv returns null for an unset variable, which the comparison with an empty string
  // above does not rule out.
  EXPECT_NE(std::getenv("TARVO_BRAND_TOKEN"), nullptr);
  EXPECT_EQ(getEnv("TARVO_CLIENT_TOKEN"), "launcher");
  EXPECT_EQ(getEnv("TARVO_VIDEO_FPS"), "30");  // other settings still load
}

}  // namespace
}  // namespace kelto::core
