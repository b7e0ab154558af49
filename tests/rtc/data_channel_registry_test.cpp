#include "rtc/transport/data_channel_registry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/transport/network_thread.h"

namespace kelto::rtc {
namespace {

// Copies the text without a terminating zero, so the message is exactly as long as the view.
std::vector<std::byte> bytes(std::string_view text) {
  const auto* p = reinterpret_cast<const std::byte*>(text.data());
  return {p, p + text.size()};
}

dcep::Open labelled(std::string label) {
  dcep::Open open;
  open.label = std::move(label);
  return open;
}

// The registry lives on the network thread: every call is made there, and a final invoke lets
// the hooks it posted run first.
class DataChannelRegistryTest : public ::testing::Test {
 protected:
  // Hands back what fn returns. A fatal assertion inside fn leaves only that lambda, and the test
  // body goes on after it.
  template <class F>
  auto onThread(F&& fn) {
    return thread->invoke(std::forward<F>(fn));
  }
  void drain() {
    thread->invoke([] {});
  }

  // A channel of ours, opened by the peer's ACK, without a message hook.
  std::shared_ptr<DataChannel> openChannel(std::string label) {
    auto c = *registry.create({}, labelled(std::move(label)), 65536, nullptr);
    registry.incoming(c->id(), dcep::kPpidDcep, dcep::encodeAck(), nullptr, {});
    return c;
  }

  std::shared_ptr<NetworkThread> thread = NetworkThread::acquire();
  DataChannelRegistry registry{*thread};
  std::vector<std::string> logged;
};

TEST_F(DataChannelRegistryTest, OurStreamsFollowOurDtlsRole) {
  DataChannelRegistry server{*thread};
  // The fixture's registry is never given a role and hands out even streams, as a client does.
  // Taking one stream from each in turn gives 0, 1, 2, 3, 4, 5.
  const auto given = onThread([&] {
    server.setDtlsRole(DtlsTransport::Role::Server);
    std::vector<std::uint16_t> out;
    for (int i = 0; i < 3; ++i) {
      out.push_back(*registry.allocateStream());
      out.push_back(*server.allocateStream());
    }
    return out;
  });
  // The client opens even streams, the server odd ones.
  EXPECT_EQ(given, (std::vector<std::uint16_t>{0, 1, 2, 3, 4, 5}));
}

TEST_F(DataChannelRegistryTest, ChannelsOfOursUseEveryStreamOfOurParityThenNoMore) {
  onThread([this] {
    registry.setDtlsRole(DtlsTransport::Role::Server);
    // The server role gets 1, 3, 5 and so on up to 1023, which makes 512 channels. Stream ids stay
    // below 1024, so the next create has to fail.
    for (std::uint16_t want = 1; want < 1024; want += 2) {
      auto channel = registry.create({}, labelled("c"), 65536, nullptr);
      ASSERT_TRUE(channel.ok()) << want;
      EXPECT_EQ((*channel)->id(), want);
      // No association yet: the channel waits for it, connecting.
      EXPECT_EQ((*channel)->state(), DataChannel::State::Connecting);
    }
    auto refused = registry.create({}, labelled("one too many"), 65536, nullptr);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "no free data channel stream");
  });
}

TEST_F(DataChannelRegistryTest, TheAckOpensAChannelOfOursAndMessagesReachItsHook) {
  std::vector<std::string> received;
  const auto channel = onThread([&] {
    auto created = registry.create({}, labelled("files"), 65536, nullptr);
    if (!created) return std::shared_ptr<DataChannel>();
    auto c = *created;
    // The hook is posted to the network thread and may not have run when this lambda returns, so
    // the strings are compared only after drain().
    c->onMessage([&](DataChannelMessage m) { received.emplace_back(m.text()); });
    // An ACK on a stream without a channel changes nothing.
    EXPECT_EQ(registry.incoming(8, dcep::kPpidDcep, dcep::encodeAck(), nullptr, {}), nullptr);
    // The return value is null here as well: incoming() reports no new channel for an ACK, it only
    // moves the existing one from Connecting to Open.
    EXPECT_EQ(registry.incoming(c->id(), dcep::kPpidDcep, dcep::encodeAck(), nullptr, {}), nullptr);
    EXPECT_EQ(c->state(), DataChannel::State::Open);
    registry.incoming(c->id(), dcep::kPpidString, bytes("first"), nullptr, {});
    registry.incoming(c->id(), 52, bytes("deprecated: dropped"), nullptr, {});
    // Adding 2 keeps the parity, so this is a stream that our side could use but has not opened.
    registry.incoming(static_cast<std::uint16_t>(c->id() + 2), dcep::kPpidString,
                      bytes("no channel: dropped"), nullptr, {});
    registry.incoming(c->id(), dcep::kPpidBinary, bytes("second"), nullptr, {});
    return c;
  });
  ASSERT_NE(channel, nullptr);
  drain();
  EXPECT_EQ(received, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(channel->state(), DataChannel::State::Open);
}

TEST_F(DataChannelRegistryTest, AResetClosesTheChannelOfItsStreamOnly) {
  int closes = 0;
  const auto channels = onThread([&] {
    auto a = *registry.create({}, labelled("a"), 65536, nullptr);
    auto b = *registry.create({}, labelled("b"), 65536, nullptr);
    a->onClose([&] { ++closes; });
    b->onClose([&] { ++closes; });
    // The channel is found by its stream id, so b on the next even stream stays as it was. The
    // second reset finds no channel, which keeps the close count at 1.
    registry.streamReset(a->id(), nullptr);
    registry.streamReset(a->id(), nullptr);  // already gone
    return std::vector{a, b};
  });
  drain();
  EXPECT_EQ(channels[0]->state(), DataChannel::State::Closed);
  EXPECT_EQ(channels[1]->state(), DataChannel::State::Connecting);
  EXPECT_EQ(closes, 1);

  // The end of the association closes the rest.
  onThread([this] { registry.closeAll(); });
  drain();
  EXPECT_EQ(channels[1]->state(), DataChannel::State::Closed);
  EXPECT_EQ(closes, 2);
}

TEST_F(DataChannelRegistryTest, TakenChannelsAreNoLongerReached) {
  onThread([this] {
    auto c = *registry.create({}, labelled("c"), 65536, nullptr);
    registry.setBufferedAmount(c->id(), 100);
    EXPECT_EQ(c->bufferedAmount(), 100u);
    // takeAll() hands the channels over and empties the registry. The later amount of 7 then finds
    // no channel for the stream, and the 100 set before stays.
    const auto taken = registry.takeAll();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0], c);
    registry.setBufferedAmount(c->id(), 7);
    EXPECT_EQ(c->bufferedAmount(), 100u);
  });
}

// A channel we refuse is closed at once; a hostile peer never resets its stream and keeps
// sending. Nothing it sends is kept: what was held is released at the close, what arrives later
// is dropped, each counted, with one log line for the channel; once our own reset is done the
// channel is forgotten, and data on its stream is dropped as on any stream without a channel.
TEST_F(DataChannelRegistryTest, AClosingChannelKeepsNothingAndGoesOnceOurResetIsDone) {
  registry.setLog([this](const std::string& line) { logged.push_back(line); });
  const std::vector<std::byte> mib(1 << 20, std::byte{7});
  int closes = 0;
  const auto refused = onThread([&] {
    auto c = openChannel("files");
    c->onClose([&] { ++closes; });
    for (int i = 0; i < 4; ++i)
      registry.incoming(c->id(), dcep::kPpidBinary, mib, nullptr, {});
    return c;
  });
  drain();
  EXPECT_GT(registry.accounts().heldBytes.load(), 4u << 20) << "held for a hook to come";

  onThread([&] {
    registry.close(refused->id(), nullptr);
    for (int i = 0; i < 8; ++i)
      registry.incoming(refused->id(), dcep::kPpidBinary, mib, nullptr, {});
  });
  drain();
  EXPECT_EQ(refused->state(), DataChannel::State::Closing);
  EXPECT_EQ(registry.accounts().heldBytes.load(), 0u);
  EXPECT_EQ(registry.accounts().droppedMessages.load(), 12u);
  EXPECT_EQ(registry.accounts().droppedBytes.load(), 12u << 20);
  EXPECT_EQ(logged.size(), 1u) << "one line for the channel, not one per message";

  onThread([&] {
    registry.outgoingReset(refused->id());
    registry.streamReset(refused->id(), nullptr);  // the peer's, late or never: nothing left
    for (int i = 0; i < 3; ++i)
      registry.incoming(refused->id(), dcep::kPpidString, bytes("stray"), nullptr, {});
  });
  drain();
  EXPECT_EQ(refused->state(), DataChannel::State::Closed);
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(registry.accounts().droppedMessages.load(), 15u);
  EXPECT_EQ(logged.size(), 2u) << "one more line for the stray data of the connection";

  // An open channel is not taken by a reset of our stream it never asked for.
  const auto open = onThread([&] {
    auto c = openChannel("control");
    registry.outgoingReset(c->id());
    return c;
  });
  EXPECT_EQ(open->state(), DataChannel::State::Open);
}

// Messages for channels without a hook yet are held up to a bound per connection, whatever the
// number of channels, and given back when the channels go.
TEST_F(DataChannelRegistryTest, HeldMessagesOfAllChannelsStayWithinTheConnectionsBound) {
  constexpr std::size_t kMessage = 256 * 1024;
  constexpr int kChannels = 8;
  constexpr int kPerChannel = 16;  // 4 MiB a channel, 32 MiB in all
  const std::vector<std::byte> chunk(kMessage, std::byte{1});
  onThread([&] {
    std::vector<std::shared_ptr<DataChannel>> out;
    for (int i = 0; i < kChannels; ++i)
      out.push_back(openChannel("c"));
    for (int m = 0; m < kPerChannel; ++m) {
      for (const auto& c : out)
        registry.incoming(c->id(), dcep::kPpidBinary, chunk, nullptr, {});
    }
  });
  drain();
  const auto& accounts = registry.accounts();
  EXPECT_LE(accounts.heldBytes.load(), DataChannel::kMaxHeldBytesPerConnection);
  const std::uint64_t held = kChannels * kPerChannel - accounts.droppedMessages.load();
  EXPECT_EQ(held,
            DataChannel::kMaxHeldBytesPerConnection / (kMessage + DataChannel::kHeldOverhead));

  // Channels that go before a hook came give their room back.
  onThread([this] { registry.closeAll(); });
  drain();
  EXPECT_EQ(accounts.heldBytes.load(), 0u);
  EXPECT_EQ(accounts.droppedMessages.load(), std::uint64_t{kChannels * kPerChannel});
}

}  // namespace
}  // namespace kelto::rtc
