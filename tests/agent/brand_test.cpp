/*
 * Tests how the brand token is found and checked, and how the device credential is located,
 * written and read. The token comes from the environment or else from the executable's file name,
 * and together with the panel origin it determines the credential path below a user folder. Most
 * tests walk through a table of cases. One runs copies of a probe program, because the name rule
 * has to be seen working on a real executable. The file tests work in temporary folders of their
 * own.
 */
#include "core/brand.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "test_env.h"

namespace kelto::core {
namespace {

using test::permissions;
using test::ScopedEnv;
using test::TempDir;

struct TokenCase {
  std::string token;
  bool valid;
};

TEST(BrandTokenTest, Validity) {
  // Six to 64 characters are allowed, from ASCII letters, digits, "-" and "_". The last case gives
  // its length because a plain literal would end at the zero byte: "abc" would then fail for being
  // short and the zero would go untested.
  const TokenCase cases[] = {
      {"abcdef", true},
      {"abcde", false},
      {"", false},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"Abc-Def_123", true},
      {"------", true},
      {"abc def", false},
      {"abc.def", false},
      {"abcdef\n", false},
      {"abcd\xc3\xa9", false},  // non-ASCII letter
      {std::string("abc\0def", 7), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(isValidToken(c.token), c.valid);
  }
}

// An empty token means that the name carries none.
struct NameCase {
  std::string path;
  std::string token;
};

TEST(BrandTokenTest, ExecutableNameRule) {
  // The rule looks at the last path component, ignoring case: "support" or "suporte", a separator,
  // then the token in lower case. Extensions go and separators at the ends are trimmed, so
  // "support--abcdef--" gives "abcdef" while "ab__cd" keeps its inner ones. "support-______" has
  // nothing left after trimming. A space rejects the whole name instead of ending the token, and a
  // matching folder name does not count.
  const NameCase cases[] = {
      {"/Applications/Suporte-AbC123xyz", "abc123xyz"},
      {"Suporte-AbC123xyz.exe", "abc123xyz"},
      {"support_abcdef.app", "abcdef"},
      {"support-abcdef-1", "abcdef-1"},
      {"SUPPORT_ABCDEF", "abcdef"},
      {"support--abcdef--", "abcdef"},
      {"support-ab__cd", "ab__cd"},
      {"support-abcdef.v2.dmg", "abcdef"},
      {"support-abcdef.tar.gz", "abcdef"},
      {"/dir.with.dots/support-abcdef", "abcdef"},
      {"support-" + std::string(64, 'z'), std::string(64, 'z')},
      {"suporte-abc", ""},
      {"support-abc.def.ghi", ""},
      {"support-______", ""},
      {"support-" + std::string(65, 'z'), ""},
      {"support-abcdef ghi", ""},
      {"support abcdef", ""},
      {"xsupport-abcdef", ""},
      {"x\nsupport-abcdef", ""},
      {"support-abcdef\nx", ""},
      {"helper-abcdef123", ""},
      {"kelto-desk-core", ""},
      {"/opt/support-abcdef/kelto-desk-core", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(brandTokenFromExeName(c.path), c.token);
  }
}

struct EnvCase {
  const char* clientToken;  // null: unset
  const char* brandToken;
  std::string want;
};

TEST(BrandTokenTest, EnvironmentComesFirstAndInvalidValuesAreSkipped) {
  // The client variable wins if it is valid; otherwise the brand variable is tried. Spaces, quotes
  // and backticks around a value are stripped before the check.
  const EnvCase cases[] = {
      {"client-1", "brand-1", "client-1"},
      {"abcde", "brand-1", "brand-1"},
      {nullptr, "brand-1", "brand-1"},
      {" `\"client-2\"` ", nullptr, "client-2"},
      {"bad token!", "x", ""},
      {nullptr, nullptr, ""},  // this test program's name carries no token
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ScopedEnv env;
    // Both variables are set or removed in each case, so nothing inherited from the surrounding
    // environment can decide the result.
    c.clientToken ? env.set("TARVO_CLIENT_TOKEN", c.clientToken) : env.unset("TARVO_CLIENT_TOKEN");
    c.brandToken ? env.set("TARVO_BRAND_TOKEN", c.brandToken) : env.unset("TARVO_BRAND_TOKEN");
    EXPECT_EQ(brandTokenFromExeOrEnv(), c.want);
  }
}

// Runs a copy of the probe program named `name` and returns what it printed.
std::string probeAs(const TempDir& dir, const std::string& name) {
  const std::string copy = dir.str(name);
  // Overwriting is needed because the same name is probed twice in one folder.
  std::filesystem::copy_file(KELTO_BRAND_PROBE, copy,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  // The quotes keep the shell from splitting the path, which works as long as it contains no
  // single quote itself. pclose is the deleter, so the stream is closed on each way out.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(("'" + copy + "'").c_str(), "r"), ::pclose);
  if (!pipe) return "<popen failed>";
  std::string out;
  char buf[256];
  // fgets returns at most 255 characters at a time, so longer output is joined from pieces.
  while (std::fgets(buf, sizeof buf, pipe.get()) != nullptr)
    out += buf;
  // Removes the newline the probe adds. A probe that finds no token prints just that newline and
  // gives an empty string here.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(BrandTokenTest, TokenFromTheNameOfACopyOfTheProgram) {
  TempDir dir;
  ScopedEnv env;
  env.unset("TARVO_CLIENT_TOKEN");
  env.unset("TARVO_BRAND_TOKEN");
  EXPECT_EQ(probeAs(dir, "Suporte-AbC123xyz"), "abc123xyz");
  EXPECT_EQ(probeAs(dir, "kelto-desk-core"), "");
  env.set("TARVO_BRAND_TOKEN", "Env_Token1");
  // The environment outranks the name, and its token keeps its capitals, unlike one taken from a
  // file name.
  EXPECT_EQ(probeAs(dir, "Suporte-AbC123xyz"), "Env_Token1");
}

TEST(CredentialPathTest, DigestOfOriginAndToken) {
  // sha256("https://panel.example.test\nabcdef")
  const std::string want =
      "/base/Kelto-Tarvo/desktop-devices/"
      "5812053a10874a48e0d6eaeee59524b7e88d1ef66ff27f5cd90bc7eee1f2e132.json";
  // Outer spaces and trailing slashes are cut before the digest, so these spellings share one
  // credential file. A slash at the end of the base folder makes no difference either.
  for (const char* origin : {"https://panel.example.test", "https://panel.example.test/",
                             " https://panel.example.test// "}) {
    SCOPED_TRACE(origin);
    EXPECT_EQ(desktopDeviceCredentialPath("/base", origin, "abcdef"), want);
    EXPECT_EQ(desktopDeviceCredentialPath("/base/", origin, "abcdef"), want);
  }
  // One changed letter in the token leads to another file, so two brands on the same panel do not
  // share a credential.
  EXPECT_NE(desktopDeviceCredentialPath("/base", "https://panel.example.test", "abcdeg"), want);
  // A missing base, a blank origin or an invalid token each give an empty path instead of a
  // partial one.
  EXPECT_EQ(desktopDeviceCredentialPath("", "https://panel.example.test", "abcdef"), "");
  EXPECT_EQ(desktopDeviceCredentialPath("/base", "  ", "abcdef"), "");
  EXPECT_EQ(desktopDeviceCredentialPath("/base", "https://panel.example.test", "abc"), "");
}

struct DirCase {
  const char* xdg;  // null: unset
  const char* home;
  std::string want;
};

TEST(CredentialPathTest, XdgFoldersWithHomeFallback) {
  // An empty or relative XDG value is ignored and the home folder is used. "<sub>" stands for
  // ".config" or ".cache", depending on the function under test.
  const DirCase cases[] = {
      {"/xdg", "/home/u", "/xdg"},      {nullptr, "/home/u", "/home/u/<sub>"},
      {"", "/home/u", "/home/u/<sub>"}, {"relative/dir", "/home/u", "/home/u/<sub>"},
      {nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ScopedEnv env;
    // Both variables get the same value, so one table serves the config and the cache function.
    for (const char* var : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
      c.xdg ? env.set(var, c.xdg) : env.unset(var);
    c.home ? env.set("HOME", c.home) : env.unset("HOME");
    auto expect = [&](const std::string& sub) {
      std::string w = c.want;
      // Replaces the five characters of the marker. Expectations without it, such as "/xdg" or an
      // empty string, stay as they are.
      if (const auto at = w.find("<sub>"); at != std::string::npos) w.replace(at, 5, sub);
      return w;
    };
    EXPECT_EQ(userConfigDir(), expect(".config"));
    EXPECT_EQ(userCacheDir(), expect(".cache"));
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(CredentialFileTest, WrittenWholeAndPrivateAndReadBack) {
  TempDir dir;
  const std::string path = dir.str("cred.json");
  // The old text is longer than the new one, so a tail left behind by writing over it would show.
  // The wider permissions set next must also be gone afterwards.
  std::ofstream(path) << "something older and longer than the new credential text\n";
  std::filesystem::permissions(path, std::filesystem::perms(0644));

  ASSERT_TRUE(writeDeviceCred(path, {42, "  k<ey>&  "}));
  EXPECT_EQ(readFile(path), "{\"id\":42,\"key\":\"k\\u003cey\\u003e\\u0026\"}\n");
  EXPECT_EQ(permissions(path), 0600u);
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  const auto back = readDeviceCred(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, 42);
  EXPECT_EQ(back->key, "k<ey>&");
}

TEST(CredentialFileTest, WriteIntoMissingFolderFails) {
  TempDir dir;
  // The writer fails instead of creating the folder, so callers have to prepare it first.
  EXPECT_FALSE(writeDeviceCred(dir.str("missing/cred.json"), {1, "key"}));
  EXPECT_FALSE(std::filesystem::exists(dir.str("missing")));
}

TEST(CredentialFileTest, UnusableContentsReadAsAbsent) {
  TempDir dir;
  const std::string path = dir.str("cred.json");
  EXPECT_FALSE(readDeviceCred(path));  // missing
  // The id must be a positive whole number: 5.5 is refused, not rounded. Text after the closing
  // brace makes the whole file unusable.
  const char* bad[] = {
      "",
      "not json",
      "{\"id\":0,\"key\":\"k\"}\n",
      "{\"id\":-4,\"key\":\"k\"}\n",
      "{\"id\":5,\"key\":\"   \"}\n",
      "{\"id\":5}\n",
      "{\"id\":\"5\",\"key\":\"k\"}\n",
      "{\"id\":5.5,\"key\":\"k\"}\n",
      "[5,\"k\"]\n",
      "{\"id\":5,\"key\":\"k\"} trailing\n",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    std::ofstream(path, std::ios::trunc) << text;
    EXPECT_FALSE(readDeviceCred(path));
  }
  // Only the regular file itself, of a sane size: not through a link, not a pipe (which would
  // block), not a file padded past 64 KiB.
  const std::string good = dir.str("good.json");
  std::ofstream(good) << "{\"id\":7,\"key\":\"k\"}\n";
  // Shows that the target is readable by itself, so the refusal below is due to the link.
  ASSERT_TRUE(readDeviceCred(good));
  std::filesystem::remove(path);
  std::filesystem::create_symlink(good, path);
  EXPECT_FALSE(readDeviceCred(path)) << "a link";
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(readDeviceCred(path)) << "a pipe";
  // The pipe has to go first: opening it for writing would block, as nobody reads from it.
  std::filesystem::remove(path);
  // Id and key are good, so the size alone, over 70000 bytes against a limit of 65536, causes the
  // refusal.
  std::ofstream(path) << "{\"id\":7,\"key\":\"k\",\"pad\":\"" << std::string(70000, 'x') << "\"}\n";
  EXPECT_FALSE(readDeviceCred(path)) << "too large";

  // Member names match in any case, unknown members are ignored and the key is trimmed on reading
  // too.
  std::ofstream(path, std::ios::trunc) << "{\"ID\":7,\"Key\":\" spaced \",\"extra\":1}\n";
  const auto cred = readDeviceCred(path);
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->id, 7);
  EXPECT_EQ(cred->key, "spaced");
}

}  // namespace
}  // namespace kelto::core
