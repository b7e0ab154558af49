// A hostile technician on our own WebRTC stack, for bounds_channels.test.mjs: it offers what the
// viewer page offers (a receive-only video section and the "control" data channel), refuses
// every stream reset (so a channel the core closes stays open here and is never let go), and on
// request opens many more channels and stuffs each with binary data. Signalling is left to the
// driver: JSON lines on standard input and output.
//
// In:  {"type":"answer","sdp":...}  {"type":"candidate","candidate":{...}}
//      {"type":"flood","labels":["a","control",...],"bytes":B}  (one channel per label)
//      {"type":"text","text":...}  (on the first "control" channel)  {"type":"close"}
// Out: {"type":"offer","sdp":...}  {"type":"candidate","candidate":{...}}  {"type":"state",...}
//      {"type":"open"}  {"type":"control","kind":...}
//      {"type":"flooded","channels":N,"bytes":TOTAL}  {"type":"error","message":...}
//
// ICE gathers on 127.0.0.1 and takes loopback candidates only.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "rtc/peer_connection.h"

using namespace kelto;
using namespace kelto::rtc;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kChunk = 65536;
// Each channel's queue is kept this short before the next chunk, so that the connection's
// send queue never fills.
constexpr std::size_t kLowWater = 256 * 1024;
constexpr auto kOpenTimeout = 10s;

void emit(const json::Object& o) {
  static std::mutex mu;
  std::string line = json::encode(o);
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void emitError(const std::string& message) {
  emit({{"type", "error"}, {"message", message}});
}

json::Object candidateJson(const CandidateInit& c) {
  json::Object o{{"candidate", c.candidate}, {"sdpMid", c.sdpMid}};
  o["sdpMLineIndex"] = c.sdpMLineIndex.value_or(0);
  return o;
}

// Waits until `ok` holds, polling; false after `limit`.
template <class F>
bool waitFor(F ok, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Opens one channel per label and sends `bytes` on each in 64 KiB binary messages.
void flood(PeerConnection& pc, const std::vector<std::string>& labels, std::size_t bytes) {
  std::vector<std::shared_ptr<DataChannel>> channels;
  for (const auto& label : labels) {
    dcep::Open params;
    params.label = label;
    auto channel = pc.createDataChannel(params);
    if (!channel) return emitError("channel: " + channel.error().message);
    channels.push_back(*channel);
  }
  const std::vector<std::byte> chunk(kChunk, std::byte{0x5a});
  std::size_t total = 0;
  for (const auto& dc : channels) {
    if (!waitFor([&] { return dc->state() == DataChannel::State::Open; }, kOpenTimeout)) {
      return emitError("a flood channel did not open");
    }
    for (std::size_t sent = 0; sent < bytes; sent += kChunk) {
      if (!waitFor([&] { return dc->bufferedAmount() <= kLowWater; }, kOpenTimeout)) {
        return emitError("a flood channel did not drain");
      }
      if (auto s = dc->sendBinary(chunk); !s) return emitError("send: " + s.error().message);
      total += kChunk;
    }
  }
  for (const auto& dc : channels) {
    if (!waitFor([&] { return dc->bufferedAmount() == 0; }, kOpenTimeout)) {
      return emitError("a flood channel did not drain");
    }
  }
  emit({{"type", "flooded"}, {"channels", channels.size()}, {"bytes", total}});
}

}  // namespace

int main() {
  PeerConnectionConfig config;
  config.localAddresses = {"127.0.0.1"};
  config.loopbackOnly = true;
  config.offerReceiveVideo = true;
  config.acceptStreamResets = false;
  auto created = PeerConnection::create(config);
  if (!created) {
    emitError(created.error().message);
    return 1;
  }
  std::unique_ptr<PeerConnection> pc = std::move(*created);
  std::shared_ptr<DataChannel> control;
  std::thread flooder;

  pc->onLocalCandidate([](const CandidateInit& c) {
    emit({{"type", "candidate"}, {"candidate", candidateJson(c)}});
  });
  pc->onConnectionState([](PeerConnectionState s) {
    emit({{"type", "state"}, {"state", toString(s)}});
  });
  auto offer = pc->createOffer();
  if (!offer) {
    emitError(offer.error().message);
    return 1;
  }
  emit({{"type", "offer"}, {"sdp", *offer}});
  if (auto s = pc->setLocalDescription(*offer); !s) {
    emitError(s.error().message);
    return 1;
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    auto doc = json::Object::parse(line, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("type") ||
        !doc["type"].is_string()) {
      continue;
    }
    const std::string type = doc["type"].get<std::string>();
    try {
      if (type == "answer") {
        if (auto s = pc->setRemoteAnswer(doc.value("sdp", "")); !s) {
          emitError("answer: " + s.error().message);
          continue;
        }
        dcep::Open params;
        params.label = "control";
        auto channel = pc->createDataChannel(params);
        if (!channel) {
          emitError(channel.error().message);
          continue;
        }
        control = *channel;
        control->onOpen([] { emit({{"type", "open"}}); });
        control->onMessage([](const DataChannelMessage& m) {
          if (m.binary) return;
          auto msg = json::Object::parse(m.text(), nullptr, false);
          if (msg.is_object() && msg.contains("type") && msg["type"].is_string()) {
            emit({{"type", "control"}, {"kind", msg["type"]}});
          }
        });
      } else if (type == "candidate") {
        auto init = parseCandidateInit(doc.contains("candidate") ? doc["candidate"].dump() : "");
        if (!init) {
          emitError("candidate: " + init.error().message);
          continue;
        }
        if (auto s = pc->addRemoteCandidate(*init); !s && !init->candidate.empty()) {
          emitError("candidate: " + s.error().message);
        }
      } else if (type == "flood") {
        if (flooder.joinable()) flooder.join();
        auto labels = doc.value("labels", std::vector<std::string>{});
        const std::size_t bytes = doc.value("bytes", std::size_t{0});
        flooder =
            std::thread([&pc, labels = std::move(labels), bytes] { flood(*pc, labels, bytes); });
      } else if (type == "text") {
        if (!control) {
          emitError("no control channel");
          continue;
        }
        if (auto s = control->sendText(doc.value("text", "")); !s) {
          emitError("text: " + s.error().message);
        }
      } else if (type == "close") {
        break;
      }
    } catch (const std::exception& e) {
      emitError(std::string("bad command: ") + e.what());
    }
  }
  if (flooder.joinable()) flooder.join();
  pc->close();
  return 0;
}
