#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/ice_server.h"

namespace kelto::core {
namespace {

TEST(IceTransportPolicyFromEnv, OnlyTheExactWordRelayLimitsToRelays) {
  const struct {
    const char* value;  // null: unset
    rtc::IceTransportPolicy want;
  } cases[] = {
      {nullptr, rtc::IceTransportPolicy::All},
      {"relay", rtc::IceTransportPolicy::Relay},
      {"Relay", rtc::IceTransportPolicy::All},
      {"RELAY", rtc::IceTransportPolicy::All},
      {"all", rtc::IceTransportPolicy::All},
      {"", rtc::IceTransportPolicy::All},
      // Settings are read trimmed.
      {" relay\n", rtc::IceTransportPolicy::Relay},
  };
  for (const auto& c : cases) {
    if (c.value != nullptr) {
      ::setenv("TARVO_ICE_TRANSPORT_POLICY", c.value, 1);
    } else {
      ::unsetenv("TARVO_ICE_TRANSPORT_POLICY");
    }
    EXPECT_EQ(iceTransportPolicyFromEnv(), c.want) << (c.value ? c.value : "unset");
  }
  ::unsetenv("TARVO_ICE_TRANSPORT_POLICY");
}

// The signalling service's list is read up to the first 32 servers and 64 URLs, in order.
TEST(ReadIceServers, KeepsTheFirstServersAndUrls) {
  auto servers = [](int n, int urlsEach) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) {
      out += i ? ",{\"urls\":[" : "{\"urls\":[";
      for (int u = 0; u < urlsEach; ++u)
        out +=
            (u ? ",\"turns:h" : "\"turns:h") + std::to_string(i) + "-" + std::to_string(u) + "\"";
      out += "],\"username\":\"u\",\"credential\":\"p\"}";
    }
    return out + "]";
  };
  std::string badLast = servers(40, 1);
  badLast.back() = ',';
  badLast += "7]";
  const struct {
    const char* name;
    std::string json;
    bool ok;
    std::vector<std::size_t> urlsPerServer;
    std::string lastUrl;
  } cases[] = {
      {"a short list, whole", servers(2, 3), true, {3, 3}, "turns:h1-2"},
      {"a thousand servers", servers(1000, 1), true, std::vector<std::size_t>(32, 1),
       "turns:h31-0"},
      {"one server of a thousand urls", servers(1, 1000), true, {64}, "turns:h0-63"},
      {"the url bound cuts the server it falls in",
       servers(20, 5),
       true,
       {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 4},
       "turns:h12-3"},
      {"a shape error past the bounds is not read", badLast, true, std::vector<std::size_t>(32, 1),
       "turns:h31-0"},
      {"a shape error within them fails", "[{\"urls\":\"stun:x\"}]", false, {}, ""},
  };
  for (const auto& c : cases) {
    auto doc = json::parse(c.json);
    ASSERT_TRUE(doc) << c.name;
    std::vector<iceServer> got;
    ASSERT_EQ(readIceServers(*doc, got), c.ok) << c.name;
    if (!c.ok) continue;
    std::vector<std::size_t> sizes;
    for (const auto& s : got)
      sizes.push_back(s.URLs.size());
    EXPECT_EQ(sizes, c.urlsPerServer) << c.name;
    EXPECT_EQ(got.back().URLs.back(), c.lastUrl) << c.name;
    EXPECT_EQ(got.back().Credential, "p") << c.name;
  }
}

}  // namespace
}  // namespace kelto::core
