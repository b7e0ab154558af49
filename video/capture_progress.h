// The user's view of the screen sharing: one status text merged from the capture runs (each
// producing frames or failing) and the peer connection's state. Every report carries the token
// of the run that produced it, so a late report of a stopped run changes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/publication.h"
#include "base/result.h"

namespace kelto::video {

inline constexpr char kCapturePreparing[] = "Preparando compartilhamento da tela…";
inline constexpr char kCaptureWaiting[] =
    "Conexão estabelecida. Aguardando compartilhamento da tela…";
inline constexpr char kCaptureConnected[] = "Conectado";
inline constexpr char kCaptureGenericError[] =
    "Não foi possível iniciar a imagem. Confira a autorização de compartilhamento e os "
    "componentes de captura, depois reconecte o atendimento.";

class captureProgress {
 public:
  // `publish` shows a status text. It runs outside this object's lock, one call at a time, with
  // every text in the order of the changes; each operation below returns once the text it
  // changed has been published, so a failure's text is out before anything its caller sends
  // next (see Publication).
  explicit captureProgress(std::function<void(const std::string&)> publish)
      : publish_(std::move(publish)) {}

  // A capture run starts: returns its token and shows "Preparando…".
  std::uint64_t begin();
  // The peer connection is up: shows the current run's failure, "Conectado" or "Aguardando…".
  void connected();
  // A frame of run `token` was sent; the first one of the current run shows "Conectado".
  void frame(std::uint64_t token);
  // Run `token` failed with a public text, shown if the run is current.
  void fail(std::uint64_t token, const std::string& text);
  // The current run delivered a frame and has not failed.
  bool canRestartForFeedback();

 private:
  void show(std::unique_lock<std::mutex>& lock, std::string text);

  std::mutex mu_;
  Publication shown_;
  std::uint64_t generation_ = 0;
  bool ready_ = false;
  std::string failure_;
  std::function<void(const std::string&)> publish_;
};

// The text shown to the user for a capture error. Our errors carry no user-safe message of
// their own, so every error gives the generic text.
std::string publicCaptureError(const Error& err);

}  // namespace kelto::video
