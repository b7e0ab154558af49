// The CRC32c of the SCTP packets we send: usrsctp leaves it to us (DTLS already authenticates
// what we receive), and a browser drops every packet whose checksum is wrong.
#include <gtest/gtest.h>
#include <usrsctp.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "rtc/transport/network_thread.h"
#include "rtc/transport/sctp_transport.h"

namespace kelto::rtc {
namespace {

TEST(SctpChecksum, EveryPacketWeSendCarriesAValidCrc32c) {
  auto thread = NetworkThread::acquire();
  std::mutex mu;
  std::vector<std::vector<std::byte>> sent;
  std::unique_ptr<SctpTransport> sctp;
  thread->invoke([&] {
    auto t = SctpTransport::create(*thread, 262144, 262144,
                                   [&](std::span<const std::byte> packet) {
                                     std::lock_guard lock(mu);
                                     sent.emplace_back(packet.begin(), packet.end());
                                     return Status();
                                   },
                                   {});
    ASSERT_TRUE(t.ok());
    sctp = std::move(*t);
    ASSERT_TRUE(sctp->start().ok());  // sends an INIT at once
  });
  thread->invoke([&] { sctp.reset(); });
  std::lock_guard lock(mu);
  ASSERT_FALSE(sent.empty());
  for (auto& packet : sent) {
    ASSERT_GE(packet.size(), 12u);
    std::uint32_t carried = 0;
    std::memcpy(&carried, packet.data() + 8, 4);
    EXPECT_NE(carried, 0u);
    std::memset(packet.data() + 8, 0, 4);
    EXPECT_EQ(carried, usrsctp_crc32c(packet.data(), packet.size()));
  }
}

}  // namespace
}  // namespace kelto::rtc
