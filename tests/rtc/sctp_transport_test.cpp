// Two SCTP associations of ours wired back to back on the network thread (each one's packets
// are the other's input, as DTLS would carry them).
#include "rtc/transport/sctp_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/parse/dcep.h"

namespace kelto::rtc {
namespace {

using namespace std::chrono_literals;

// What one side's hooks saw, readable from the test thread.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  bool connected = false;
  bool closed = false;
  std::vector<std::string> messages;

  template <class P>
  bool waitFor(P pred, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return pred(*this); });
  }
  void update(const std::function<void(Seen&)>& change) {
    {
      std::lock_guard lock(mu);
      change(*this);
    }
    cv.notify_all();
  }
};

class SctpPair : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = NetworkThread::acquire();
    thread_->invoke([this] {
      a_ = make(a, b_, aSilent_);
      b_ = make(b, a_, bSilent_);
      ASSERT_TRUE(a_->start().ok());
      ASSERT_TRUE(b_->start().ok());
    });
    ASSERT_TRUE(a.waitFor([](Seen& s) { return s.connected; }, 5s));
    ASSERT_TRUE(b.waitFor([](Seen& s) { return s.connected; }, 5s));
  }

  void TearDown() override {
    thread_->invoke([this] {
      a_.reset();
      b_.reset();
    });
    thread_->invoke([] {});  // packets posted while closing have run (and found no peer)
  }

  // A transport whose packets go to `peer` on a later turn of the loop (never re-entrantly),
  // or nowhere while `silent` holds.
  std::unique_ptr<SctpTransport> make(Seen& seen, std::unique_ptr<SctpTransport>& peer,
                                      const std::atomic<bool>& silent) {
    SctpTransport::Hooks hooks;
    hooks.state = [&seen](TransportState state, const std::string&) {
      if (state == TransportState::Connected) seen.update([](Seen& s) { s.connected = true; });
      if (state == TransportState::Closed) seen.update([](Seen& s) { s.closed = true; });
    };
    hooks.received = [&seen](SctpMessage m) {
      seen.update([&](Seen& s) {
        s.messages.emplace_back(reinterpret_cast<const char*>(m.data.data()), m.data.size());
      });
    };
    auto down = [this, &peer, &silent](std::span<const std::byte> packet) -> Status {
      if (silent.load()) return {};
      thread_->post([&peer, copy = std::vector<std::byte>(packet.begin(), packet.end())] {
        if (peer) peer->incoming(copy);
      });
      return {};
    };
    auto t = SctpTransport::create(*thread_, 65536, 65536, down, hooks);
    EXPECT_TRUE(t.ok());
    return t.ok() ? std::move(*t) : nullptr;
  }

  Seen a, b;
  std::atomic<bool> aSilent_{false}, bSilent_{false};
  std::shared_ptr<NetworkThread> thread_;
  std::unique_ptr<SctpTransport> a_, b_;
};

TEST_F(SctpPair, MessagesArriveWhole) {
  const std::string big(60000, 'x');
  thread_->invoke([&] {
    const auto bytes = std::as_bytes(std::span(big));
    ASSERT_TRUE(a_->send(1, dcep::kPpidString, bytes, {}).ok());
  });
  ASSERT_TRUE(b.waitFor([](Seen& s) { return !s.messages.empty(); }, 5s));
  std::lock_guard lock(b.mu);
  EXPECT_EQ(b.messages, std::vector<std::string>{big});
}

// A peer that stops acknowledging (its packets are lost from now on) makes us hold at most
// usrsctp's send buffer (1 MiB) and our own queue (kMaxQueuedBytes) for the association; past
// them a message is refused, never queued.
TEST_F(SctpPair, APeerThatStopsAcknowledgingFillsOnlyTheBoundedQueues) {
  bSilent_ = true;
  const std::vector<std::byte> message(65536, std::byte{0x5a});
  std::size_t accepted = 0;
  std::size_t queued = 0;
  std::string refusal;
  thread_->invoke([&] {
    while (accepted < 2 * SctpTransport::kMaxQueuedBytes) {
      const std::uint16_t stream = accepted / message.size() % 2 == 0 ? 1 : 3;
      if (auto s = a_->send(stream, dcep::kPpidBinary, message, {}); !s.ok()) {
        refusal = s.error().message;
        break;
      }
      accepted += message.size();
    }
    queued = a_->bufferedAmount(1) + a_->bufferedAmount(3);
  });
  EXPECT_EQ(refusal, "sctp send queue full");
  EXPECT_LE(queued, SctpTransport::kMaxQueuedBytes);
  EXPECT_GT(queued, SctpTransport::kMaxQueuedBytes - message.size()) << "the queue is full";
  // What usrsctp took: its send buffer, less what reached the peer before it fell silent.
  EXPECT_LE(accepted - queued, 1024 * 1024 + message.size());
}

// Closing aborts the association, so the peer learns of it at once rather than after its
// heartbeats fail; the closing side's own hooks stay silent.
TEST_F(SctpPair, CloseReachesThePeerAtOnce) {
  thread_->invoke([&] { a_->close(); });
  EXPECT_TRUE(b.waitFor([](Seen& s) { return s.closed; }, 2s));
  std::lock_guard lock(a.mu);
  EXPECT_FALSE(a.closed);
}

}  // namespace
}  // namespace kelto::rtc
