// The layer base every transport above ICE shares (rtc/transport/transport.h): states only move
// forward and are reported once, nothing comes up after the end, and a closing layer can still
// send.
#include "rtc/transport/transport.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kelto::rtc {
namespace {

// A layer that passes every datagram up as text, with its moves driven by the test.
class EchoLayer : public Transport<std::string> {
 public:
  using Transport::Transport;
  void incoming(std::span<const std::byte> data) override {
    deliver(std::string(reinterpret_cast<const char*>(data.data()), data.size()));
  }
  using Transport::moveTo;
  using Transport::sendDown;
  using Transport::stopSilently;
};

struct Seen {
  std::vector<std::pair<TransportState, std::string>> states;
  std::vector<std::string> received;
  std::vector<std::string> sent;
};

EchoLayer::Hooks hooksInto(Seen& seen) {
  EchoLayer::Hooks hooks;
  hooks.received = [&seen](std::string m) { seen.received.push_back(std::move(m)); };
  hooks.state = [&seen](TransportState s, const std::string& reason) {
    seen.states.emplace_back(s, reason);
  };
  return hooks;
}

std::span<const std::byte> bytes(const std::string& s) {
  return std::as_bytes(std::span(s));
}

class TransportBase : public ::testing::Test {
 protected:
  void SetUp() override {
    layer = std::make_unique<EchoLayer>(
        *thread,
        [this](std::span<const std::byte> d) {
          seen.sent.emplace_back(reinterpret_cast<const char*>(d.data()), d.size());
          return Status();
        },
        hooksInto(seen));
  }
  std::shared_ptr<NetworkThread> thread = NetworkThread::acquire();
  Seen seen;
  std::unique_ptr<EchoLayer> layer;
};

TEST_F(TransportBase, StatesMoveForwardOnlyAndEachIsReportedOnce) {
  using S = TransportState;
  struct Step {
    S to;
    bool changes;
  };
  const Step steps[] = {
      {S::Connecting, true},  {S::Connecting, false}, {S::Connected, true},
      {S::Connecting, false},  // a late one after Connected
      {S::Idle, false},       {S::Failed, true},      {S::Closed, false},  // final
      {S::Connected, false},
  };
  std::vector<std::pair<TransportState, std::string>> expected;
  for (const auto& step : steps) {
    EXPECT_EQ(layer->moveTo(step.to, "why"), step.changes);
    if (step.changes) expected.emplace_back(step.to, "why");
  }
  EXPECT_EQ(seen.states, expected);
  EXPECT_EQ(layer->state(), S::Failed);
}

TEST_F(TransportBase, NothingComesUpOnceFinishedButTheLastWordsStillGoDown) {
  layer->incoming(bytes("before"));
  layer->moveTo(TransportState::Connected);
  layer->incoming(bytes("open"));
  layer->stopSilently();  // the owner's close
  layer->incoming(bytes("after"));
  EXPECT_FALSE(layer->moveTo(TransportState::Failed));
  EXPECT_TRUE(layer->sendDown(bytes("abort")).ok());

  EXPECT_EQ(seen.received, (std::vector<std::string>{"before", "open"}));
  ASSERT_EQ(seen.states.size(), 1u);  // Connected; the close itself says nothing
  EXPECT_EQ(seen.sent, (std::vector<std::string>{"abort"}));
  EXPECT_TRUE(layer->finished());
}

TEST_F(TransportBase, WithNoLayerBelowASendIsAnError) {
  EchoLayer alone(*thread, nullptr, {});
  EXPECT_FALSE(alone.sendDown(bytes("x")).ok());
}

}  // namespace
}  // namespace kelto::rtc
