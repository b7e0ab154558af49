// The gate for the UI shell's own call signalling ("voice." and "video." messages) through the
// session, and the media-transport state the UI shell is shown.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/publication.h"
#include "core/ice_server.h"
#include "core/ws_message.h"

namespace kelto::core {

struct receiverMediaTransport {
  std::string Code;
  bool Connected = false;
  bool Approved = false;
  bool operator==(const receiverMediaTransport&) const = default;
};
std::string encodeMediaTransport(const receiverMediaTransport& t);

struct receiverMediaConfig {
  std::vector<iceServer> ICEServers;
  std::string Code;
  bool Connected = true;
  bool Approved = true;
};
std::string encodeMediaConfig(const receiverMediaConfig& c);

// "" when the message follows the call-signalling rules, else "invalid_params".
std::string validateMediaSignal(const wsMessage& m);

class receiverMediaBridge {
 public:
  using Emit = std::function<void(const receiverMediaTransport&)>;
  using Send = std::function<bool(const wsMessage&)>;  // true when written

  void setEmit(Emit emit);

  void configure(const std::string& code, const std::vector<iceServer>& servers);
  void connected(bool on);
  void approve();
  void revoke();

  struct ConfigResult {
    receiverMediaConfig config;
    std::string error;
  };
  ConfigResult config(const std::string& code, bool active) const;

  struct Prepared {
    wsMessage message;
    std::string error;
  };
  Prepared prepare(bool active, const wsMessage& m) const;
  // Sends a prepared message unless its generation has passed; "" or a media error code.
  std::string dispatch(const Send& send, wsMessage m);
  bool acceptIncoming(bool active, const wsMessage& m) const;

  receiverMediaTransport transport() const;
  // The session's ICE servers, as configured.
  std::vector<iceServer> iceServers() const;
  std::uint64_t generation() const;

 private:
  void publish();
  std::string checkLocked(const std::string& code, bool active) const;

  mutable std::mutex mu_;
  receiverMediaTransport state_;
  Publication published_;  // the state's events, in order and outside mu_
  std::uint64_t generation_ = 0;
  std::vector<iceServer> ice_;
  Emit emit_;
};

}  // namespace kelto::core
