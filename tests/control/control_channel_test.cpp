// The control channel over an in-memory data channel: the opening handshake and its refusal,
// the gate, the message table, limits, monitor selection, housekeeping and closing; the packed
// frame size and the channel's message record.
#include "core/control_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "../core/recording_sink.h"
#include "base/host_identity.h"
#include "core/host.h"
#include "fake_data_channel.h"

namespace kelto::core {
namespace {

using testing::FakeDataChannel;
using testing::RecordingSink;

// Clipboard and file handlers that record what reaches them.
struct HandlerLog {
  // Guards the fields below, because handlers are called from the channel's worker and from the
  // housekeeping thread while the test reads the log.
  std::mutex mu;
  std::vector<std::string> calls;
  TimePoint lastCutoff{};
  // What idleTransfers answers, whatever the cutoff; a test fills it to make transfers look
  // stalled.
  std::vector<std::uint32_t> idle;
  void add(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  // Returns a copy made under the lock, so a test can compare the list while handlers may still be
  // adding to it.
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return calls;
  }
};

class LogClipboard final : public controlClipboard {
 public:
  LogClipboard(HandlerLog& log, controlChannel& ch) : log_(log), ch_(ch) {}
  // Answers through the channel itself, so the announcement lands in the same list of sent
  // messages and its place in the opening order can be checked.
  void announce() override { ch_.reply("clipboard.capabilities", R"({"version":1})"); }
  bool handle(const dcJSON& m) override {
    // Returning false passes the message on, which is how key and mouse messages still reach the
    // input operation.
    if (!m.Type.starts_with("clipboard.")) return false;
    log_.add("clipboard " + m.Type);
    return true;
  }
  bool closed() const override { return closed_.load(); }
  void close() override {
    closed_ = true;
    log_.add("clipboard close");
  }
  void expire() override { log_.add("clipboard expire"); }

 private:
  HandlerLog& log_;
  controlChannel& ch_;
  std::atomic<bool> closed_{false};
};

class LogFiles final : public controlFiles {
 public:
  explicit LogFiles(HandlerLog& log) : log_(log) {}
  void offer(std::string_view data) override { log_.add("offer " + std::string(data)); }
  void binary(std::span<const std::byte> bytes) override {
    log_.add("binary " + std::to_string(bytes.size()));
  }
  void abort(std::uint32_t id, std::string_view code) override {
    log_.add("abort " + std::to_string(id) + " " + std::string(code));
  }
  std::vector<std::uint32_t> idleTransfers(TimePoint cutoff) override {
    // Takes the lock directly because it touches lastCutoff and idle, not the call list. A call to
    // add() in here would lock the same mutex twice, and a std::mutex does not allow that.
    std::lock_guard lock(log_.mu);
    log_.lastCutoff = cutoff;
    return log_.idle;
  }
  void close() override { log_.add("files close"); }

 private:
  HandlerLog& log_;
};

// Y is not a parameter and keeps its default, which the expected JSON shows as 0. Names count from
// one, so index 0 becomes "Monitor 1".
nativeMonitor monitor(std::string id, std::int64_t index, std::int64_t x, std::int64_t w,
                      std::int64_t h, bool primary) {
  nativeMonitor m;
  m.ID = std::move(id);
  m.Index = index;
  m.Name = "Monitor " + std::to_string(index + 1);
  m.X = x;
  m.W = w;
  m.H = h;
  m.Primary = primary;
  return m;
}

// The exact text of the first monitor from SetUp. The tests compare or search whole strings, so a
// change to the values, the field order or the spacing must be made in both places.
constexpr const char* kMonitor1 =
    R"({"id":"69733378","index":0,"name":"Monitor 1","x":0,"y":0,"w":1920,"h":1080,"primary":true})";
constexpr const char* kMonitor2 =
    R"({"id":"69733632","index":1,"name":"Monitor 2","x":1920,"y":0,"w":1280,"h":1024,"primary":false})";

class ControlChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.state().setActive(true);
    monitors = {monitor("69733378", 0, 0, 1920, 1080, true),
                monitor("69733632", 1, 1920, 1280, 1024, false)};
    channel = make();
  }

  // Builds the channel on whatever dc points to at the moment of the call. Tests that need a
  // second one swap dc for another fake, call this and swap back.
  std::shared_ptr<controlChannel> make() {
    controlChannelDeps deps{
        .ctx = session,
        .host = host,
        .dc = dc,
        .geometry = geometry,
        .input = [this](const dcJSON& m) -> Status {
          std::lock_guard lock(mu);
          // Recorded before the error is chosen, so a message that the operation refuses still
          // shows up in inputs.
          inputs.push_back(m);
          if (!inputError.empty()) return makeError(inputError);
          return {};
        },
        .monitors = [this] { return monitors; },
        .captureSelect = [this](std::int64_t index) -> Status {
          std::lock_guard lock(mu);
          selects.push_back(index);
          // The range check comes before selectError, so a bad index gives "invalid_monitor" even
          // when another refusal is set. The index is recorded in either case.
          if (index < 0 || index >= static_cast<std::int64_t>(monitors.size())) {
            return makeError("invalid_monitor");
          }
          if (!selectError.empty()) return makeError(selectError);
          return {};
        },
        .selectedIndex = [this] { return selected.load(); },
        .handlers =
            [this](controlChannel& ch) {
              controlHandlers h;
              h.clipboard = std::make_unique<LogClipboard>(log, ch);
              h.files = std::make_unique<LogFiles>(log);
              return h;
            },
        .clock = clock,
        .inputEnded = [this] { ++inputEnded; }};
    auto ch = newControlChannel(std::move(deps));
    // The work runs on the channel's own worker, yet the tests look at the results straight after
    // open() or deliver(). Settling the fake on the channel is what lets them do so; tests that
    // block the worker on purpose must leave it out.
    testing::settleOn(*dc, ch);
    return ch;
  }

  // A further channel of the session on `other`, with its own input operation and handlers,
  // not settled (its hooks' work may be held up on purpose).
  std::shared_ptr<controlChannel> another(std::shared_ptr<FakeDataChannel> other,
                                          std::function<Status(const dcJSON&)> in,
                                          controlHandlersFactory handlers = {}) {
    // Monitor selection is left empty here, so messages that select a monitor do not belong in
    // tests that use this helper.
    return newControlChannel(controlChannelDeps{.ctx = session,
                                                .host = host,
                                                .dc = std::move(other),
                                                .geometry = geometry,
                                                .input = std::move(in),
                                                .monitors = [this] { return monitors; },
                                                .captureSelect = {},
                                                .selectedIndex = {},
                                                .handlers = std::move(handlers),
                                                .clock = clock});
  }

  std::vector<std::string> events(const std::string& kind) {
    std::vector<std::string> out;
    for (const auto& line : sink.lines()) {
      // Splits a recorded line into its event kind and its text, then keeps the texts of the
      // wanted kind in the order they were emitted.
      auto [k, text] = testing::eventOf(line);
      if (k == kind) out.push_back(text);
    }
    return out;
  }

  ManualClock clock;
  RecordingSink sink;
  Context session = Context::root();
  desktopHost host{Context::root(), sink};
  std::shared_ptr<FakeDataChannel> dc = std::make_shared<FakeDataChannel>();
  std::shared_ptr<captureGeometry> geometry = std::make_shared<captureGeometry>();
  std::vector<nativeMonitor> monitors;
  // The answer of selectedIndex. The fake captureSelect does not move it, so a test that wants
  // another monitor shown as selected sets it directly.
  std::atomic<std::int64_t> selected{0};
  HandlerLog log;

  // Guards the records that the input and selection callbacks write from the channel's worker.
  std::mutex mu;
  std::vector<dcJSON> inputs;
  std::string inputError;
  std::vector<std::int64_t> selects;
  std::string selectError;
  std::atomic<int> inputEnded{0};

  // Declared last so that it is released first, while the log, the mutex and the other members
  // used by its callbacks still exist.
  std::shared_ptr<controlChannel> channel;
};

TEST_F(ControlChannelTest, OpeningSendsCapabilitiesMonitorsAndScreenSizeInOrder) {
  dc->open();
  EXPECT_EQ(dc->types(), (std::vector<std::string>{"clipboard.capabilities", "control.capabilities",
                                                   "screen.monitors", "screen.info"}));
  const auto sent = dc->sent();
  ASSERT_EQ(sent.size(), 4u);
  // The system's name comes from its identity table (tested on its own).
  EXPECT_EQ(sent[1], R"({"type":"control.capabilities","data":{"clipboard":true,"files":true,)"
                     R"("input":true,"monitors":true,"os":")" +
                         std::string(thisHost().os) + R"(","privacy":false}})");
  EXPECT_EQ(sent[2], std::string(R"({"type":"screen.monitors","data":{"monitors":[)") + kMonitor1 +
                         "," + kMonitor2 + R"(],"selected":)" + kMonitor1 + "}}");
  EXPECT_EQ(sent[3], R"({"type":"screen.info","w":1920,"h":1080})");
}

TEST_F(ControlChannelTest, OpeningWithAKnownFrameSizeEndsWithTheFrameSize) {
  // With a size stored before the opening, a fifth message follows. It differs from the monitor's
  // own size, 1280x720 against 1280x1024, so the two sources cannot be mixed up unnoticed.
  geometry->update(1280, 720);
  selected = 1;
  dc->open();
  const auto sent = dc->sent();
  ASSERT_EQ(dc->types(),
            (std::vector<std::string>{"clipboard.capabilities", "control.capabilities",
                                      "screen.monitors", "screen.info", "screen.frame"}));
  EXPECT_NE(sent[2].find(std::string(R"("selected":)") + kMonitor2), std::string::npos);
  EXPECT_EQ(sent[3], R"({"type":"screen.info","w":1280,"h":1024})");
  EXPECT_EQ(sent[4], R"({"type":"screen.frame","w":1280,"h":720})");
}

TEST_F(ControlChannelTest, SelectedIndexOutsideTheListShowsTheFirstMonitor) {
  // One index below the list, the first one past its two entries, and one far beyond.
  for (std::int64_t index : {-1, 2, 99}) {
    selected = index;
    dc->clear();
    dc->deliver(R"({"type":"screen.list"})");
    const auto sent = dc->sent();
    ASSERT_EQ(sent.size(), 2u) << index;
    EXPECT_NE(sent[0].find(std::string(R"("selected":)") + kMonitor1), std::string::npos);
  }
}

TEST_F(ControlChannelTest, OpeningBeforeApprovalClosesTheDataChannelAndSendsNothing) {
  host.state().setActive(false);
  dc->open();
  EXPECT_EQ(dc->closeCalls(), 1);
  EXPECT_TRUE(dc->sent().empty());
  dc->deliver(R"({"type":"mouse","event":"move","x":1,"y":1})");
  dc->deliver(R"({"type":"screen.list"})");
  EXPECT_TRUE(inputs.empty());
  EXPECT_TRUE(dc->sent().empty());
}

TEST_F(ControlChannelTest, NothingIsHandledWhileTheSessionIsNotActive) {
  dc->open();
  dc->clear();
  host.state().setActive(false);
  dc->deliver(R"({"type":"key","event":"down","vk":65})");
  dc->deliver(R"({"type":"privacy.get"})");
  dc->deliverBinary(std::vector<std::byte>(9));
  channel->reply("video.encoder", "{}");
  EXPECT_TRUE(inputs.empty());
  EXPECT_TRUE(dc->sent().empty());
  EXPECT_TRUE(log.all().empty());
  // The frame size is not gated.
  geometry->update(640, 480);
  channel->sendCaptureFrame();
  EXPECT_EQ(dc->sent(), std::vector<std::string>{R"({"type":"screen.frame","w":640,"h":480})"});
}

TEST_F(ControlChannelTest, InputMessagesGoWholeToTheInputOperation) {
  // There is no open() before this. Messages are handled as soon as the host is active, whether or
  // not the opening sequence has been sent.
  dc->deliver(R"({"type":"mouse","event":"down","x":10,"y":-20,"button":3,"w":1280,"h":720})");
  // Field names match in any letter case, and the result must equal the message that keyMessage
  // builds.
  dc->deliver(R"({"TYPE":"key","Event":"up","VK":17})");
  dc->deliver(R"({"type":"text","text":"olá <&>"})");
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_EQ(inputs[0].Event, "down");
  EXPECT_EQ(inputs[0].X, 10);
  EXPECT_EQ(inputs[0].Y, -20);
  EXPECT_EQ(inputs[0].Button, 3);
  EXPECT_EQ(inputs[0].W, 1280);
  EXPECT_EQ(inputs[0].H, 720);
  EXPECT_EQ(inputs[1], keyMessage("up", 17));
  EXPECT_EQ(inputs[2].Text, "olá <&>");
  EXPECT_TRUE(dc->sent().empty());
}

TEST_F(ControlChannelTest, InputErrorsGoToTheUserInterfaceOnly) {
  inputError = "helper de acessibilidade encerrou";
  dc->deliver(R"({"type":"key","event":"down","vk":65})");
  // The text goes to the local sink as an event, and the viewer on the data channel is told
  // nothing.
  EXPECT_EQ(events("input.error"),
            std::vector<std::string>{R"({"message":"helper de acessibilidade encerrou"})"});
  EXPECT_TRUE(dc->sent().empty());
}

TEST_F(ControlChannelTest, TextMessagesUpToTheLimitAreHandled) {
  const std::string head = R"({"type":"text","text":")";
  const std::string tail = R"("})";
  for (std::size_t size : {controlChannel::kMaxTextMessage, controlChannel::kMaxTextMessage + 1}) {
    // Pads the text so that the whole message, with its JSON wrapping, has the wanted size. The
    // limit counts the whole message, so the longest text is shorter by the length of head and
    // tail.
    std::string msg = head + std::string(size - head.size() - tail.size(), 'a') + tail;
    ASSERT_EQ(msg.size(), size);
    dc->deliver(msg);
  }
  ASSERT_EQ(inputs.size(), 1u);
  // The length shows that it was the message exactly at the limit that got through, and not the
  // one a byte longer.
  EXPECT_EQ(inputs[0].Text.size(), controlChannel::kMaxTextMessage - head.size() - tail.size());
}

TEST_F(ControlChannelTest, UndecodableAndUnknownMessagesAreIgnored) {
  // Numbers must be written as plain integers: 1.5 and the string "1" fail, and so does 1e3,
  // although its value is the whole number 1000. The type "nothing.here" decodes well but has no
  // entry in the message table.
  for (const char* msg :
       {"", "not json", "[1,2]", R"({"type":"mouse","x":1.5})", R"({"type":"mouse","x":"1"})",
        R"({"type":"nothing.here"})", R"({"type":7})", R"({"type":"key","vk":1e3})"}) {
    dc->deliver(msg);
  }
  EXPECT_TRUE(inputs.empty());
  EXPECT_TRUE(dc->sent().empty());
  EXPECT_TRUE(log.all().empty());
}

TEST_F(ControlChannelTest, PrivacyQueriesGetTheFixedUnsupportedAnswer) {
  dc->deliver(R"({"type":"privacy.get"})");
  // Asking for the mode to be enabled changes nothing, so this request gets the same answer as the
  // query.
  dc->deliver(R"({"type":"privacy.set","data":{"enabled":true}})");
  const std::string expected =
      R"({"type":"privacy.status","data":{"enabled":false,"error":"Modo privacidade ainda não )"
      R"(disponível nesta plataforma","ok":false,"supported":false}})";
  EXPECT_EQ(dc->sent(), (std::vector<std::string>{expected, expected}));
}

TEST_F(ControlChannelTest, RecordingNoticesReachTheUserInterfaceAsText) {
  dc->deliver(R"({"type":"recording","data":{"active":true,"by":"Ana"}})");
  // Without a data field the event text is empty. With one, its JSON is passed on as written,
  // which is why "on" keeps its quotes below.
  dc->deliver(R"({"type":"recording"})");
  dc->deliver(R"({"type":"recording","data":"on"})");
  EXPECT_EQ(events("recording"),
            (std::vector<std::string>{R"({"active":true,"by":"Ana"})", "", R"("on")"}));
  EXPECT_TRUE(dc->sent().empty());
}

struct SelectCase {
  const char* name;
  const char* data;
  std::vector<std::int64_t> selects;  // indexes handed to the capture selection
  const char* error;                  // configured refusal ("" none)
  std::vector<std::string> types;     // messages sent back
};

class ScreenSelect : public ControlChannelTest, public ::testing::WithParamInterface<SelectCase> {};

TEST_P(ScreenSelect, SelectsByIdOrIndex) {
  const auto& c = GetParam();
  // Must be set before the message is delivered, because the fake reads it during the selection.
  selectError = c.error;
  dc->deliver(std::string(R"({"type":"screen.select","data":)") + c.data + "}");
  // A refused index still reaches the capture selection, which makes the decision; only data that
  // cannot be decoded stops before it.
  EXPECT_EQ(selects, c.selects);
  EXPECT_EQ(dc->types(), c.types);
}

// An id found in the list wins: "69733632" stands at position 1, so the index 0 beside it is
// ignored. An unknown id leaves the given index in force, and a missing index counts as 0. A
// successful choice is answered with the monitor list and the new screen size, a refused one with
// screen.error alone, and undecodable data with silence.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScreenSelect,
    ::testing::Values(
        SelectCase{"ByIndex", R"({"index":1})", {1}, "", {"screen.monitors", "screen.info"}},
        SelectCase{"IdWinsOverIndex",
                   R"({"index":0,"id":"69733632"})",
                   {1},
                   "",
                   {"screen.monitors", "screen.info"}},
        SelectCase{"UnknownIdKeepsIndex",
                   R"({"index":0,"id":"nope"})",
                   {0},
                   "",
                   {"screen.monitors", "screen.info"}},
        SelectCase{"OutOfRange", R"({"index":2})", {2}, "", {"screen.error"}},
        SelectCase{"Negative", R"({"index":-1})", {-1}, "", {"screen.error"}},
        SelectCase{"Busy", R"({"index":1})", {1}, "busy", {"screen.error"}},
        SelectCase{"NoIndexMeansZero", R"({})", {0}, "", {"screen.monitors", "screen.info"}},
        SelectCase{"Undecodable", R"({"index":"one"})", {}, "", {}},
        SelectCase{"NotAnObject", R"([1])", {}, "", {}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ControlChannelTest, RefusedSelectionCarriesTheSessionsErrorText) {
  dc->deliver(R"({"type":"screen.select","data":{"index":5}})");
  // Index 5 was out of range by itself. Index 0 is valid, so this time the configured text is the
  // one that comes back.
  selectError = "session_ended";
  dc->deliver(R"({"type":"screen.select","data":{"index":0}})");
  EXPECT_EQ(dc->sent(), (std::vector<std::string>{
                            R"({"type":"screen.error","data":{"code":"invalid_monitor"}})",
                            R"({"type":"screen.error","data":{"code":"session_ended"}})"}));
}

TEST_F(ControlChannelTest, ClipboardRequestsAreOfferedToTheClipboardFirst) {
  dc->deliver(R"({"type":"clipboard.get","data":{"request_id":"1"}})");
  // The clipboard handler declines this type, so it goes on to the input operation and leaves no
  // line in the log.
  dc->deliver(R"({"type":"key","event":"down","vk":65})");
  EXPECT_EQ(log.all(), std::vector<std::string>{"clipboard clipboard.get"});
  EXPECT_EQ(inputs.size(), 1u);
}

TEST_F(ControlChannelTest, FileMessagesGoToTheFileHandler) {
  dc->deliver(R"({"type":"file.offer","data":{"id":7,"name":"a.txt","size":3}})");
  dc->deliver(R"({"type":"file.cancel","data":{"id":7}})");
  // Two to the power of 32 does not fit the 32-bit transfer ID. Cut down it would become 0, and
  // the -1 of the next message would become 4294967295, so both are dropped rather than made to
  // cancel some other transfer.
  dc->deliver(R"({"type":"file.cancel","data":{"id":4294967296}})");
  dc->deliver(R"({"type":"file.cancel","data":{"id":-1}})");
  dc->deliver(R"({"type":"file.cancel"})");
  dc->deliverBinary(std::vector<std::byte>(12));
  EXPECT_EQ(log.all(), (std::vector<std::string>{R"(offer {"id":7,"name":"a.txt","size":3})",
                                                 "abort 7 cancelled", "binary 12"}));
}

TEST_F(ControlChannelTest, HousekeepingExpiresTheSnapshotAndTimesOutIdleTransfers) {
  // Set before the clock moves, while the housekeeping task has not yet asked for idle transfers.
  log.idle = {3, 9};
  const TimePoint start = clock.now();
  // The task must already be asleep on the clock before time moves. Otherwise it would start its
  // wait after the advance and its first round would come later than ten seconds from start.
  clock.awaitSleepers(1);
  clock.advance(std::chrono::seconds(9));
  EXPECT_TRUE(log.all().empty());
  clock.advance(std::chrono::seconds(1));
  // The task runs on its own thread; wait for the second abort.
  for (int i = 0; i < 1000 && log.all().size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(log.all(), (std::vector<std::string>{"clipboard expire", "abort 3 transfer_timeout",
                                                 "abort 9 transfer_timeout"}));
  {
    std::lock_guard lock(log.mu);
    // The round runs ten seconds after start and looks back 120, so the cutoff lies 110 seconds
    // before start.
    EXPECT_EQ(log.lastCutoff, start + std::chrono::seconds(10) - std::chrono::seconds(120));
  }
  channel->close();
  // This would be enough for six more rounds of ten seconds if the task went on after close().
  clock.advance(std::chrono::seconds(60));
  EXPECT_EQ(log.all().size(), 5u);  // only the two closes were added
}

TEST_F(ControlChannelTest, APeerThatClosesTheChannelEndsItsInputOnce) {
  dc->open();
  channel->close();  // the session's clean-up releases the input itself
  EXPECT_EQ(inputEnded.load(), 0);

  auto other = std::make_shared<FakeDataChannel>();
  // make() builds on dc, so the new fake takes that place for the length of the call; the second
  // swap restores the fixture's own.
  std::swap(dc, other);
  auto second = make();
  std::swap(dc, other);
  other->open();
  other->closedByPeer();
  other->closedByPeer();
  second->close();
  // Of two closes by the peer and one local close, only the first counts. The count was still 0
  // after the first channel was closed locally.
  EXPECT_EQ(inputEnded.load(), 1);
}

TEST_F(ControlChannelTest, CloseIsIdempotentAndStopsReplies) {
  dc->open();
  dc->clear();
  dc->closedByPeer();
  channel->close();
  EXPECT_TRUE(channel->closed());
  EXPECT_TRUE(channel->context().cancelled());
  // Cancelling goes downwards only: the channel's context ends, while the session and its other
  // channels go on.
  EXPECT_FALSE(session.cancelled());
  // The channel was closed twice, by the peer and then locally, but each handler is closed once,
  // the clipboard before the files.
  EXPECT_EQ(log.all(), (std::vector<std::string>{"clipboard close", "files close"}));
  EXPECT_EQ(dc->closeCalls(), 0);  // the data channel itself stays as it is
  channel->reply("video.encoder", "{}");
  dc->deliver(R"({"type":"key","event":"down","vk":65})");
  EXPECT_TRUE(dc->sent().empty());
  EXPECT_TRUE(inputs.empty());
}

TEST_F(ControlChannelTest, SessionCancellationEndsTheChannelContext) {
  session.cancel();
  EXPECT_TRUE(channel->context().cancelled());
}

TEST_F(ControlChannelTest, HooksAfterTheChannelIsGoneDoNothing) {
  // Gives up the channel while the fake keeps the hooks registered on it. The hooks must then find
  // no channel to work on, and must not have kept it alive themselves.
  channel.reset();
  dc->open();
  dc->deliver(R"({"type":"key","event":"down","vk":65})");
  dc->closedByPeer();
  EXPECT_TRUE(dc->sent().empty());
  EXPECT_TRUE(inputs.empty());
}

TEST_F(ControlChannelTest, SendFailuresAreIgnored) {
  // Opening and answering both try to send here; the test passes if neither lets the failure out.
  dc->failSends();
  dc->open();
  dc->deliver(R"({"type":"privacy.get"})");
  EXPECT_TRUE(dc->sent().empty());
}

// The hooks only hand work to the channel's worker: a channel whose input hangs keeps its
// hooks quick and leaves another channel of the session answering.
TEST_F(ControlChannelTest, AChannelStuckOnInputStallsNeitherItsHooksNorAnotherChannel) {
  std::promise<void> release;
  auto held = release.get_future().share();
  std::atomic<int> stuck{0};
  auto stuckDc = std::make_shared<FakeDataChannel>();  // not settled: its worker is stuck
  auto stuckChannel = another(stuckDc, [&](const dcJSON&) -> Status {
    ++stuck;
    // The first key blocks the worker here until release is set. From then on the wait returns at
    // once, so the other keys run straight through.
    held.wait();
    return {};
  });
  // If the hooks did the work themselves, the first key below would never return and the test
  // would hang before it reached the second channel.
  stuckDc->open();
  for (int i = 0; i < 100; ++i)
    stuckDc->deliver(R"({"type":"key","event":"down","vk":65})");
  stuckDc->deliver(R"({"type":"privacy.get"})");

  dc->open();
  dc->clear();
  dc->deliver(R"({"type":"privacy.get"})");
  EXPECT_EQ(dc->types(), std::vector<std::string>{"privacy.status"});

  release.set_value();
  // Waits until the queue is worked off, so the counts are final and the worker no longer uses the
  // local variables that the callback refers to.
  ASSERT_TRUE(stuckChannel->waitHandled());
  EXPECT_EQ(stuck.load(), 100);
  EXPECT_EQ(stuckDc->types().back(), "privacy.status") << "handled in order, after the input";
}

TEST_F(ControlChannelTest, ClosingEndsTheWorkInProgressAndDropsWhatWaits) {
  auto waiting = std::make_shared<FakeDataChannel>();
  std::atomic<bool> inputCalled{false};
  auto ch = another(
      waiting,
      [&](const dcJSON&) -> Status {
        inputCalled = true;
        return {};
      },
      [](controlChannel& c) {
        // A clipboard request that waits for the UI shell until the channel's context ends.
        class Waiting final : public controlClipboard {
         public:
          explicit Waiting(controlChannel& ch) : ch_(ch) {}
          void announce() override {}
          bool handle(const dcJSON& m) override {
            if (m.Type != "clipboard.get") return false;
            // Nothing is ever sent on this channel, so receive() comes back only when the context
            // it watches is cancelled.
            Chan<int> never(1);
            (void)never.receive(ch_.context());
            return true;
          }
          bool closed() const override { return false; }
          void close() override {}
          void expire() override {}

         private:
          controlChannel& ch_;
        };
        controlHandlers h;
        h.clipboard = std::make_unique<Waiting>(c);
        return h;
      });
  waiting->open();
  waiting->deliver(R"({"type":"clipboard.get"})");
  // Waits in the queue behind the clipboard request that blocks the worker, so it has not been
  // handled when the channel closes.
  waiting->deliver(R"({"type":"key","event":"down","vk":65})");
  // If the cancelling were queued like a message, it would stand behind a request that only the
  // cancelling can end, and neither would ever finish.
  waiting->closedByPeer();  // cancels the channel's context at once, from the hook
  ASSERT_TRUE(ch->waitHandled());
  EXPECT_TRUE(ch->closed());
  EXPECT_FALSE(inputCalled.load()) << "a message queued behind the close is dropped";
}

TEST_F(ControlChannelTest, AViewerThatOverrunsTheQueueLosesTheChannelNotSilentlyAMessage) {
  std::promise<void> release;
  auto held = release.get_future().share();
  auto flooded = std::make_shared<FakeDataChannel>();
  auto ch = another(flooded, [&](const dcJSON&) -> Status {
    held.wait();
    return {};
  });
  // Two messages past the bound: the channel is closed once.
  for (std::size_t i = 0; i <= controlChannel::kMaxQueuedMessages + 1; ++i)
    flooded->deliver(R"({"type":"key","event":"down","vk":65})");
  // Comes only after all the messages are delivered. Released earlier, the worker could empty the
  // queue as fast as it fills, and the bound might not be reached.
  release.set_value();
  ASSERT_TRUE(ch->waitHandled());
  // The loop runs from 0 to the bound plus one, which is two messages more than the queue takes.
  // The worker may already have removed one, so one or two overrun it, and either way the channel
  // is closed a single time.
  EXPECT_EQ(flooded->closeCalls(), 1);
}

// The byte bound counts what a queued message really takes: messages of 1 MiB and a last one of
// 1 MiB less 1 KiB fit in kMaxQueuedBytes by their payloads, but not with each one's overhead.
TEST_F(ControlChannelTest, TheQueuesByteBoundCountsEachMessagesOverheadToo) {
  std::promise<void> release;
  auto held = release.get_future().share();
  auto flooded = std::make_shared<FakeDataChannel>();
  auto ch = another(flooded, [&](const dcJSON&) -> Status {
    held.wait();
    return {};
  });
  flooded->deliver(R"({"type":"key","event":"down","vk":65})");  // holds the worker up
  constexpr std::size_t kMessage = 1 << 20;
  static_assert(controlChannel::kMaxQueuedBytes % kMessage == 0);
  for (std::size_t i = 0; i + 1 < controlChannel::kMaxQueuedBytes / kMessage; ++i)
    flooded->deliverBinary(std::vector<std::byte>(kMessage));
  EXPECT_EQ(flooded->closeCalls(), 0);
  flooded->deliverBinary(std::vector<std::byte>(kMessage - 1024));
  release.set_value();
  ASSERT_TRUE(ch->waitHandled());
  EXPECT_EQ(flooded->closeCalls(), 1);
}

TEST_F(ControlChannelTest, TheListReachesEveryChannelAndClosesThemAll) {
  auto dc2 = std::make_shared<FakeDataChannel>();
  std::swap(dc, dc2);
  auto second = make();
  std::swap(dc, dc2);
  controlChannelList list;
  list.add(channel);
  list.add(second);
  EXPECT_EQ(list.size(), 2u);

  // Both channels share this geometry object, so one update is enough for both to send the same
  // frame size.
  geometry->update(1920, 1080);
  list.forEach([](controlChannel& c) { c.sendCaptureFrame(); });
  const std::string frame = R"({"type":"screen.frame","w":1920,"h":1080})";
  EXPECT_EQ(dc->sent(), (std::vector<std::string>{frame}));
  EXPECT_EQ(dc2->sent(), (std::vector<std::string>{frame}));

  list.closeAll();
  // closeAll() also empties the list, so it no longer holds on to closed channels.
  EXPECT_EQ(list.size(), 0u);
  EXPECT_TRUE(channel->closed());
  EXPECT_TRUE(second->closed());
}

TEST(CaptureGeometry, KeepsOnlyValidSizes) {
  struct Case {
    std::int64_t w, h;
    bool valid;
  };
  // Each side must lie between 2 and 65535, the largest value of 16 bits. The check has to look at
  // the full number: cut to 16 bits, 70000 would become 4464 and -1920 would become 63616, and
  // both would pass.
  for (const auto& c : std::vector<Case>{{2, 2, true},
                                         {65535, 65535, true},
                                         {1, 1080, false},
                                         {1920, 1, false},
                                         {65536, 1080, false},
                                         {70000, 1080, false},
                                         {-1920, 1080, false},
                                         {0, 0, false}}) {
    EXPECT_EQ(captureGeometry::validFrameDimensions(c.w, c.h), c.valid) << c.w << "x" << c.h;
  }
  captureGeometry g;
  EXPECT_EQ(g.dimensions(), (frameSize{0, 0, false}));
  // A refused size leaves the state at unknown, which the false in the third field shows.
  g.update(1, 1);
  EXPECT_EQ(g.dimensions(), (frameSize{0, 0, false}));
  g.update(65535, 2);
  EXPECT_EQ(g.dimensions(), (frameSize{65535, 2, true}));
  // A bad size after a good one does not clear it, so the last valid size stays in use.
  g.update(70000, 1080);
  EXPECT_EQ(g.dimensions(), (frameSize{65535, 2, true}));
  EXPECT_EQ(encodeDC(g.frameMessage()), R"({"type":"screen.frame","w":65535,"h":2})");
}

TEST(CaptureGeometry, InputDimensionsPreferTheMouseMessagesOwnPictureSize) {
  captureGeometry g;
  dcJSON mouse;
  mouse.Type = "mouse";
  mouse.W = 1280;
  mouse.H = 720;
  // Nothing is stored yet, so the size can only have come from the message.
  EXPECT_EQ(g.inputDimensions(mouse), (frameSize{1280, 720, true}));
  dcJSON bare;
  bare.Type = "mouse";
  // Neither the message nor the geometry has a size here, so the result is marked as not known.
  EXPECT_EQ(g.inputDimensions(bare), (frameSize{0, 0, false}));
  g.update(1920, 1080);
  EXPECT_EQ(g.inputDimensions(bare), (frameSize{1920, 1080, true}));
  mouse.H = 1;  // unusable: the stored size is used
  EXPECT_EQ(g.inputDimensions(mouse), (frameSize{1920, 1080, true}));
  dcJSON key = keyMessage("down", 65);
  key.W = 800;
  key.H = 600;  // only mouse messages carry a picture size
  EXPECT_EQ(g.inputDimensions(key), (frameSize{1920, 1080, true}));
}

TEST(DcJSON, WritesFieldsInOrderAndLeavesOutZeroValues) {
  dcJSON m;
  m.Type = "mouse";
  m.Event = "wheel";
  m.X = -1;
  m.Y = 2;
  m.DX = 3;
  m.DY = -4;
  m.Button = 1;
  m.Data = R"({"a":"<b>"})";
  m.W = 5;
  m.H = 6;
  m.Text = "x&y";
  m.VK = 7;
  EXPECT_EQ(encodeDC(m),
            R"({"type":"mouse","event":"wheel","x":-1,"y":2,"dx":3,"dy":-4,"button":1,)"
            R"("data":{"a":"\u003cb\u003e"},"w":5,"h":6,"text":"x\u0026y","vk":7})");
  dcJSON bare;
  bare.Type = "key";
  // Empty strings and zero numbers are not written at all, so a reader cannot tell a coordinate of
  // zero from a missing one.
  EXPECT_EQ(encodeDC(bare), R"({"type":"key"})");
  auto back = decodeDC(encodeDC(m));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Text, m.Text);
  EXPECT_EQ(back->VK, 7);
  EXPECT_EQ(back->Data, R"({"a":"<b>"})");
}

TEST(DcJSON, ReadsKeysWithoutRegardToCase) {
  // The unknown field "extra" is skipped, whatever its value, and does not spoil the message.
  auto m = decodeDC(R"({"Type":"key","EVENT":"down","Vk":65,"extra":[1,2]})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, keyMessage("down", 65));
  EXPECT_FALSE(decodeDC(R"({"type":"key","vk":true})").ok());
  // The object is complete, but the text after it makes the whole message invalid.
  EXPECT_FALSE(decodeDC(R"({"type":"key"} x)").ok());
}

}  // namespace
}  // namespace kelto::core
