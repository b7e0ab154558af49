/*
 * Checks how environment variables are cleaned, read with a fallback, withheld from child
 * processes and filled in from a dotenv file. The tests act on the real process environment, so
 * each one sets or unsets its variables before the call that reads them. The dotenv tests write a
 * file into a temporary folder, load it and then look at the variables. Where unset must be told
 * from empty they ask std::getenv for a null pointer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "base/env.h"
#include "base/host_identity.h"
#include "config/dotenv.h"
#include "tests/support/temp_dir.h"

namespace kelto {
namespace {

TEST(Env, SanitizeStripsBackquotesAndOneQuotePair) {
  // Outer spaces go first, then backquotes, then spaces again, then one matching quote pair. So
  // "`` ` ``" loses its outer backquotes and spaces and keeps the middle one, which is not
  // stripped a second time. Three quotes on each side become two, and a lone or mismatched quote
  // stays.
  const std::pair<const char*, const char*> cases[] = {
      {"  word  ", "word"}, {"`\"word\"`", "word"},         {"'x'", "x"},
      {"\"a'", "\"a'"},     {"\"\"\"a\"\"\"", "\"\"a\"\""}, {"\"", "\""},
      {"`` ` ``", "`"},     {" ' padded ' ", "padded"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(sanitize(in), want) << in;
}

TEST(Env, EnvOrAndEnvInt) {
  setEnv("KELTO_T_A", " `\"hello\"` ");
  EXPECT_EQ(envOr("KELTO_T_A", "d"), "hello");
  // A value of spaces only cleans to nothing and counts as unset, so the fallback applies.
  setEnv("KELTO_T_A", "   ");
  EXPECT_EQ(envOr("KELTO_T_A", "d"), "d");
  ::unsetenv("KELTO_T_A");
  EXPECT_EQ(envOr("KELTO_T_A", "d"), "d");

  // The fallback 5 differs from every valid result here, so a 5 means the text was refused:
  // trailing letters, a double sign, hex, or a number beyond 64 bits. Quotes are cleaned off
  // before parsing, which is why "9" in quotes gives 9.
  const std::pair<const char*, std::int64_t> ints[] = {
      {" 42 ", 42}, {"+7", 7},    {"-7", -7},
      {"12abc", 5}, {"", 5},      {"+-3", 5},
      {"0x10", 5},  {"\"9\"", 9}, {"99999999999999999999", 5},
  };
  for (const auto& [in, want] : ints) {
    setEnv("KELTO_T_I", in);
    EXPECT_EQ(envInt("KELTO_T_I", 5), want) << in;
  }
}

TEST(Env, ClientOSDefaultAppliesOnlyWhenBlank) {
  // The default is the system's own name (its identity table is tested on its own).
  setEnv("TARVO_CLIENT_OS", "  ");
  applyClientOSDefault();
  EXPECT_EQ(runtimeOS(), thisHost().clientOS);
  setEnv("TARVO_CLIENT_OS", "windows/arm64");
  applyClientOSDefault();
  EXPECT_EQ(runtimeOS(), "windows/arm64");
}

TEST(Env, SecretsStayOutOfChildEnvironments) {
  struct Case {
    const char* name;
    bool secret;
  };
  // Token names match whole, so TARVO_CLIENT_TOKENS is passed on. Proxy names match by their
  // ending in either case, but need something before the underscore, and no_proxy is exempt.
  const Case cases[] = {
      {"TARVO_CLIENT_TOKEN", true},
      {"TARVO_BRAND_TOKEN", true},
      {"TARVO_SESSION_INVITE_TOKEN", true},
      {"HTTPS_PROXY", true},
      {"https_proxy", true},
      {"HTTP_PROXY", true},
      {"http_proxy", true},
      {"ALL_PROXY", true},
      {"all_proxy", true},
      {"Ftp_Proxy", true},
      {"NO_PROXY", false},
      {"no_proxy", false},
      {"_proxy", false},
      {"PROXY", false},
      {"TARVO_PORTAL_REMOTE_DESKTOP", false},
      {"TARVO_CLIENT_TOKENS", false},
      {"KELTO_T_PLAIN", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(secretForChildren(c.name), c.secret) << c.name;
    // The value is built from the name, so the search below cannot match an entry inherited from
    // outside. All variables are set before childEnvironment is called once.
    setEnv(c.name, "value-of-" + std::string(c.name));
  }
  const auto env = childEnvironment();
  for (const Case& c : cases) {
    const std::string entry = std::string(c.name) + "=value-of-" + c.name;
    EXPECT_EQ(std::find(env.begin(), env.end(), entry) != env.end(), !c.secret) << c.name;
  }
  for (const Case& c : cases)
    ::unsetenv(c.name);
}

TEST(DotEnv, AssignsOnlyBlankVariablesWithTheFileRules) {
  const kelto::testing::TempDir dir;
  // Splitting is at the first equals sign, so B gets "x=y=z" with its outer spaces trimmed. A line
  // without a name or without an equals sign assigns nothing, and the last line needs no line
  // feed.
  const std::string path = dir.write(".env",
                                     "# comment\n"
                                     "export KELTO_D_A=\"quoted value\"\r\n"
                                     "KELTO_D_B = x=y=z \n"
                                     "=KELTO_D_C\n"
                                     "KELTO_D_C\n"
                                     "KELTO_D_D='mixed\"\n"
                                     "KELTO_D_E=kept # not a comment\n"
                                     "KELTO_D_F=new\n"
                                     "KELTO_D_G=filled\n"
                                     "export\tKELTO_D_H=1\n"
                                     "KELTO_D_I=last");
  ::unsetenv("KELTO_D_A");
  // F already holds text and must survive the load; G holds only spaces, counts as blank and is
  // filled.
  setEnv("KELTO_D_F", "old");
  setEnv("KELTO_D_G", "   ");
  ::unsetenv("KELTO_D_C");
  config::LoadDotEnv(path);
  EXPECT_EQ(getEnv("KELTO_D_A"), "quoted value");
  EXPECT_EQ(getEnv("KELTO_D_B"), "x=y=z");
  EXPECT_EQ(std::getenv("KELTO_D_C"), nullptr);
  EXPECT_EQ(getEnv("KELTO_D_D"), "'mixed\"");
  EXPECT_EQ(getEnv("KELTO_D_E"), "kept # not a comment");
  EXPECT_EQ(getEnv("KELTO_D_F"), "old");
  EXPECT_EQ(getEnv("KELTO_D_G"), "filled");
  EXPECT_EQ(std::getenv("KELTO_D_H"), nullptr);
  EXPECT_EQ(getEnv("export\tKELTO_D_H"), "1");  // the tab form is no prefix
  EXPECT_EQ(getEnv("KELTO_D_I"), "last");
}

TEST(DotEnv, AnOverlongLineEndsLoadingAndKeepsEarlierAssignments) {
  const kelto::testing::TempDir dir;
  // The 70000 byte value makes the second line too long. Loading stops there instead of skipping
  // it, so the valid third line is not assigned either.
  const std::string path =
      dir.write(".env", "KELTO_L_A=1\nKELTO_L_B=" + std::string(70000, 'x') + "\nKELTO_L_C=3\n");
  ::unsetenv("KELTO_L_A");
  ::unsetenv("KELTO_L_B");
  ::unsetenv("KELTO_L_C");
  config::LoadDotEnv(path);
  EXPECT_EQ(getEnv("KELTO_L_A"), "1");
  EXPECT_EQ(std::getenv("KELTO_L_B"), nullptr);
  EXPECT_EQ(std::getenv("KELTO_L_C"), nullptr);
  config::LoadDotEnv("/nonexistent/.env");  // nothing happens
}

}  // namespace
}  // namespace kelto
