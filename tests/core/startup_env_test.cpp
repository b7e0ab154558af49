#include "core/startup_env.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/env.h"
#include "tests/support/temp_dir.h"

namespace kelto::core {
namespace {

class StartupEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write(".env",
              "TARVO_BRAND_TOKEN=fromfile\nTARVO_CLIENT_TOKEN=fromfile\nTARVO_VIDEO_FPS=30\n");
    for (const char* n : {"TARVO_BRAND_TOKEN", "TARVO_CLIENT_TOKEN", "TARVO_VIDEO_FPS",
                          "TARVO_DESKTOP_BRAND_RESOLVED", "TARVO_SESSION_INVITE_TOKEN"}) {
      ::unsetenv(n);
    }
    setEnv("TARVO_DESKTOP_DIR", dir.path());
  }
  kelto::testing::TempDir dir;  // private: the cases run side by side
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
