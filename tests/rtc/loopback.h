// Tests keep every packet on the machine: a connection's or an ICE agent's settings that gather
// on 127.0.0.1 and take loopback candidates only.
#pragma once

namespace kelto::rtc {

// `settings` (PeerConnectionConfig, MediaPeerConnectionOptions or IceTransport::Config) kept to
// loopback.
template <class Settings>
Settings onLoopback(Settings settings = {}) {
  settings.localAddresses = {"127.0.0.1"};
  settings.loopbackOnly = true;
  return settings;
}

}  // namespace kelto::rtc
