/*
 * Checks which status texts a capture publishes, and in what order, as its events arrive. begin()
 * starts a run and returns its number; frame() and fail() carry that number, while connected()
 * does not. The tests make these calls by hand and look at the texts collected by the callback.
 */
#include "video/capture_progress.h"

#include <gtest/gtest.h>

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

TEST(CaptureProgress, PublicErrorIsTheGenericText) {
  // The ffmpeg detail and exit code must not reach the public text.
  EXPECT_EQ(publicCaptureError(makeError("ffmpeg encerrou sem gerar frames (exit=1)")),
            "Não foi possível iniciar a imagem. Confira a autorização de compartilhamento e os "
            "componentes de captura, depois reconecte o atendimento.");
  EXPECT_EQ(std::string(kCapturePreparing), "Preparando compartilhamento da tela\u2026");
}

}  // namespace
}  // namespace kelto::video
