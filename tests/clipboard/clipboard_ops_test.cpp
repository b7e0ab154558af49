/*
 * Tests the clipboard operations that turn a call into a request event for the UI shell and block
 * until its answer or a timeout. Because they block, a test starts the operation on another
 * thread, waits for the request in the recorded events, answers it by id and then collects the
 * result. Time comes from a manual clock, so the timeout is reached without real waiting.
 */
#include "core/clipboard_ops.h"

#include <gtest/gtest.h>

#include <future>

#include "core/host.h"
#include "tests/core/recording_sink.h"

namespace kelto::core {
namespace {

using testing::eventOf;
using testing::RecordingSink;

// A host on a manual clock; the test plays the UI shell by hand.
class ClipboardOpsTest : public ::testing::Test {
 protected:
  // The n-th platform request (1-based) as {method, params}.
  std::pair<std::uint64_t, json::Doc> request(std::size_t n) {
    // Ids count up from 1 within one host, so the n-th request is found by its id. The event name
    // is checked first, so the payloads of other events aren't parsed. The pair returned holds the
    // id that answer() needs and the whole request.
    const std::string line = sink.waitFor([&](const std::string& l) {
      return eventOf(l).first == "platform" &&
             json::parse(eventOf(l).second)->at("id").get<std::uint64_t>() == n;
    });
    auto req = *json::parse(eventOf(line).second);
    return {req.at("id").get<std::uint64_t>(), req};
  }
  void answer(std::uint64_t id, bool ok, const std::string& data) {
    // An empty string means the reply was accepted. The text "no" is attached only to a refusal.
    EXPECT_EQ(host.ui().deliverPlatformReply(bridgeReply{id, ok, data, ok ? "" : "no"}), "");
  }

  // The order matters: the host is built from the sink and the clock, and the operations from the
  // host.
  RecordingSink sink;
  ManualClock clock;
  desktopHost host{Context::root(), sink, clock};
  clipboardOperations ops = clipboardOps(host.ui(), Context::root());
};

TEST_F(ClipboardOpsTest, ReadsDecodeTheSnapshot) {
  // The async policy is required. A deferred call would not start until get(), and request(1)
  // would wait for an event nobody sends.
  auto text = std::async(std::launch::async, [&] { return ops.getText(); });
  auto [id, req] = request(1);
  EXPECT_EQ(req.at("method"), "clipboard.read");
  EXPECT_EQ(req.at("params"), json::parse("{}"));
  answer(id, true, R"({"revision":7,"text":"oi","files":["/a/b"]})");
  auto gotText = text.get();
  ASSERT_TRUE(gotText.ok());
  EXPECT_EQ(*gotText, "oi");

  auto files = std::async(std::launch::async, [&] { return ops.getFiles(); });
  // Reading the files sends a second request, so the snapshot from the first read isn't reused.
  answer(request(2).first, true, R"({"revision":7,"files":["/a/b","/c"]})");
  auto got = files.get();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::vector<std::string>{"/a/b", "/c"}));
}

TEST_F(ClipboardOpsTest, FailuresBecomeZeroFalseOrErrors) {
  struct Case {
    bool ok;
    std::string data;
  };
  // The first case has good data but a refusal, so the data must be ignored. 4294967296 is one
  // more than 32 bits can hold. A wrong type in the files also spoils the revision, as the
  // snapshot is decoded as a whole.
  const std::vector<Case> cases = {
      {false, R"({"revision":7,"files":["/x"]})"},  // refused by the UI shell
      {true, ""},                                   // no data
      {true, R"({"revision":-1})"},                 // out of range
      {true, R"({"revision":4294967296})"},
      {true, R"({"files":"x"})"},
      {true, R"([1])"},
  };
  // The id runs on across the cases because they share one host: six cases with three calls use
  // ids 1 to 18.
  std::uint64_t next = 1;
  for (const auto& c : cases) {
    auto revision = std::async(std::launch::async, [&] { return ops.revision(); });
    answer(request(next++).first, c.ok, c.data);
    EXPECT_EQ(revision.get(), 0u) << c.data;
    auto hasFiles = std::async(std::launch::async, [&] { return ops.hasFiles(); });
    answer(request(next++).first, c.ok, c.data);
    EXPECT_FALSE(hasFiles.get()) << c.data;
    auto text = std::async(std::launch::async, [&] { return ops.getText(); });
    answer(request(next++).first, c.ok, c.data);
    EXPECT_FALSE(text.get().ok()) << c.data;
  }
}

TEST_F(ClipboardOpsTest, NoAnswerWithinThirtySeconds) {
  auto hasFiles = std::async(std::launch::async, [&] { return ops.hasFiles(); });
  request(1);
  // The operation must already be sleeping before the clock moves. Otherwise its 30 seconds could
  // start after the advance, and get() would never return.
  clock.awaitSleepers(1);
  clock.advance(30s);
  EXPECT_FALSE(hasFiles.get());
}

TEST_F(ClipboardOpsTest, WritesSendOnlyTheirKey) {
  auto setText = std::async(std::launch::async, [&] { return ops.setText("olá"); });
  auto [id1, req1] = request(1);
  EXPECT_EQ(req1.at("method"), "clipboard.write");
  EXPECT_EQ(req1.at("params"), json::parse(R"({"text":"olá"})"));
  // A write succeeds without data, whereas a read with no data is an error.
  answer(id1, true, "");
  EXPECT_TRUE(setText.get().ok());

  auto setFiles = std::async(std::launch::async, [&] { return ops.setFiles({"/a", "/b c"}); });
  auto [id2, req2] = request(2);
  EXPECT_EQ(req2.at("params"), json::parse(R"({"files":["/a","/b c"]})"));
  answer(id2, false, "");
  auto status = setFiles.get();
  ASSERT_FALSE(status.ok());
  // The caller sees this fixed message and not the shell's own "no".
  EXPECT_EQ(status.error().message, "platform_unavailable");
}

}  // namespace
}  // namespace kelto::core
