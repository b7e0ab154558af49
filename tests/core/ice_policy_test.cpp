#include <gtest/gtest.h>

#include <cstdlib>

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

}  // namespace
}  // namespace kelto::core
