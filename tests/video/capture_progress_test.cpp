#include "video/capture_progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "tests/support/gate.h"

namespace kelto::video {
namespace {

using Texts = std::vector<std::string>;

// `texts` comes before `progress`, whose callback appends to it. The callback holds `this`, so an
// object must stay where it was built.
struct Published {
  Texts texts;
  captureProgress progress{[this](const std::string& t) { texts.push_back(t); }};
};

TEST(CaptureProgress, ConnectionBeforeTheFirstFrame) {
  Published p;
  const auto run = p.progress.begin();
  p.progress.connected();
  p.progress.frame(run);
  p.progress.frame(run);
  p.progress.frame(run);
  EXPECT_EQ(p.texts, (Texts{kCapturePreparing, kCaptureWaiting, kCaptureConnected}));
  EXPECT_TRUE(p.progress.canRestartForFeedback());
}

TEST(CaptureProgress, FrameBeforeTheConnection) {
  Published p;
  const auto run = p.progress.begin();
  EXPECT_FALSE(p.progress.canRestartForFeedback());
  p.progress.frame(run);
  // The connection arrives after a frame, so it publishes the connected text again instead of the
  // waiting one.
  p.progress.connected();
  EXPECT_EQ(p.texts, (Texts{kCapturePreparing, kCaptureConnected, kCaptureConnected}));
}

TEST(CaptureProgress, FailureAfterFrames) {
  Published p;
  const auto run = p.progress.begin();
  p.progress.frame(run);
  p.progress.fail(run, "falhou");
  // A connection after the failure repeats the failure text, which is the second "falhou" below.
  p.progress.connected();
  p.progress.frame(run);  // a failed run shows no more frames
  EXPECT_EQ(p.texts, (Texts{kCapturePreparing, kCaptureConnected, "falhou", "falhou"}));
  EXPECT_FALSE(p.progress.canRestartForFeedback());
  const auto next = p.progress.begin();
  EXPECT_EQ(next, run + 1);
  p.progress.frame(next);
  EXPECT_TRUE(p.progress.canRestartForFeedback());
}

TEST(CaptureProgress, ReportsOfAnEarlierRunChangeNothing) {
  Published p;
  const auto old = p.progress.begin();
  p.progress.begin();
  p.texts.clear();
  p.progress.frame(old);
  p.progress.fail(old, "velho");
  EXPECT_TRUE(p.texts.empty());
  EXPECT_FALSE(p.progress.canRestartForFeedback());
}

// A publish hook shared by several threads; `onText` runs in it after the text is recorded.
struct SharedPublished {
  std::mutex mu;
  Texts texts;  // guarded by mu
  std::function<void(const std::string&)> onText;
  captureProgress progress{[this](const std::string& t) {
    record(t);
    if (onText) onText(t);
  }};
  void record(const std::string& t) {
    std::lock_guard lock(mu);
    texts.push_back(t);
  }
  Texts now() {
    std::lock_guard lock(mu);
    return texts;
  }
};

TEST(CaptureProgress, ChangesMadeWhileATextIsBeingShownAreEachShownInOrder) {
  // The hook itself reports again, as another task would while the UI shell is slow to read.
  SharedPublished p;
  const std::uint64_t first = 1;  // the first run's token
  p.onText = [&](const std::string& t) {
    if (t != kCapturePreparing) return;
    p.progress.connected();
    p.progress.frame(first);
    p.progress.connected();
    p.progress.fail(first, "falhou");
    p.progress.connected();
  };
  EXPECT_EQ(p.progress.begin(), first);
  EXPECT_EQ(p.now(), (Texts{kCapturePreparing, kCaptureWaiting, kCaptureConnected,
                            kCaptureConnected, "falhou", "falhou"}));
}

TEST(CaptureProgress, ReportsFromSeveralThreadsWhileTheHookIsBlockedAllArriveInOrder) {
  constexpr int kConnections = 20;
  SharedPublished p;
  testing::Gate entered, release;
  p.onText = [&](const std::string& t) {
    if (t != kCapturePreparing) return;
    entered.open();
    release.wait();
  };
  std::uint64_t run = 0;
  std::thread loop([&] { run = p.progress.begin(); });
  entered.wait();
  const std::uint64_t token = 1;  // the first run
  std::atomic<int> started{0};
  std::thread connection([&] {
    ++started;
    for (int i = 0; i < kConnections; ++i)
      p.progress.connected();
  });
  std::thread capture([&] {
    ++started;
    p.progress.frame(token);
    p.progress.fail(token, "falhou");
  });
  while (started.load() < 2)
    std::this_thread::yield();
  release.open();
  loop.join();
  connection.join();
  capture.join();
  EXPECT_EQ(run, token);

  // Every report shows one text, and each text is the state at its report: waiting before the
  // first frame, connected after it, the failure after that.
  const Texts texts = p.now();
  ASSERT_EQ(texts.size(), 1u + kConnections + 2u);
  EXPECT_EQ(texts.front(), kCapturePreparing);
  auto phase = [](const std::string& t) {
    if (t == kCaptureWaiting) return 0;
    if (t == kCaptureConnected) return 1;
    if (t == "falhou") return 2;
    return -1;
  };
  int last = 0;
  for (std::size_t i = 1; i < texts.size(); ++i) {
    const int now = phase(texts[i]);
    ASSERT_GE(now, last) << "text " << i << ": " << texts[i];
    last = now;
  }
  EXPECT_EQ(last, 2);
  EXPECT_GE(std::count(texts.begin(), texts.end(), std::string(kCaptureConnected)), 1);
}

TEST(CaptureProgress, AFailuresTextIsShownBeforeFailReturns) {
  // The capture task reports the failure and then sends its error event; another task is in
  // the middle of showing the run's first frame.
  SharedPublished p;
  testing::Gate entered, release;
  p.onText = [&](const std::string& t) {
    if (t != kCaptureConnected) return;
    entered.open();
    release.wait();
  };
  const auto run = p.progress.begin();
  std::thread sender([&] { p.progress.frame(run); });
  entered.wait();
  std::thread capture([&] {
    p.progress.fail(run, "falhou");
    p.record("capture.error");
  });
  // Once the failure is recorded (no more restarts for feedback), the capture task has reached
  // the queue; it gets every chance to run on before the frame's text is let through.
  for (;;) {
    if (!p.progress.canRestartForFeedback()) break;
    std::this_thread::yield();
  }
  for (int i = 0; i < 1000; ++i)
    std::this_thread::yield();
  release.open();
  sender.join();
  capture.join();
  EXPECT_EQ(p.now(), (Texts{kCapturePreparing, kCaptureConnected, "falhou", "capture.error"}));
}

TEST(CaptureProgress, PublicErrorIsTheGenericText) {
  // The ffmpeg detail and exit code must not reach the public text.
  EXPECT_EQ(publicCaptureError(makeError("ffmpeg encerrou sem gerar frames (exit=1)")),
            "Não foi possível iniciar a imagem. Confira a autorização de compartilhamento e os "
            "componentes de captura, depois reconecte o atendimento.");
  EXPECT_EQ(std::string(kCapturePreparing), "Preparando compartilhamento da tela\u2026");
}

}  // namespace
}  // namespace kelto::video
