// A hostile technician on our own WebRTC stack, for bounds_channels.test.mjs: it offers what the
// viewer page offers (a receive-only video section and the "control" data channel), refuses
// every stream reset (so a channel the core closes stays open here and is never let go), and on
// request opens many more channels and stuffs each with binary data, or opens more "control"
// channels and sends the same text many times on every one. Signalling is left to the driver:
// JSON lines on standard input and output.
//
// In:  {"type":"answer","sdp":...}  {"type":"candidate","candidate":{...}}
//      {"type":"flood","labels":["a","control",...],"bytes":B}  (one channel per label)
//      {"type":"controls","count":N}  (N more "control" channels, kept)
//      {"type":"fill","sends":[{"text":T,"count":N},...]}  (T, N times on each "control"
//      channel kept, in order)
//      {"type":"text","text":...}  (on the first "control" channel)  {"type":"close"}
// Out: {"type":"offer","sdp":...}  {"type":"candidate","candidate":{...}}  {"type":"state",...}
//      {"type":"open"}  {"type":"control","kind":...,"channel":I}  (I: 0 for the first)
//      {"type":"flooded","channels":N,"bytes":TOTAL}  {"type":"controls","open":N}
//      {"type":"filled","channels":N,"messages":M,"bytes":TOTAL}  {"type":"error","message":...}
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
#include "rtc/transport/peer_connection.h"
#include "tests/rtc/signalling_loop.h"

using namespace kelto;
using namespace kelto::rtc;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kChunk = 65536;
// Each channel's queue is kept this short before the next chunk, so that the connection's
// send queue never fills.
constexpr std::size_t kLowWater = 256 * 1024;
constexpr auto kOpenTimeout = 10s;

// One JSON line on standard output, whole, as every event of the signalling loop.
void emit(const json::Object& o) {
  testing::emit(json::encode(o));
}

void emitError(const std::string& message) {
  emit({{"type", "error"}, {"message", message}});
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

// Waits until every message handed to `dc` has gone to the network.
bool drained(const DataChannel& dc) {
  return waitFor([&] { return dc.bufferedAmount() == 0; }, kOpenTimeout);
}

// Emits the kind of every control message the core sends on `dc`, the channel's index with it.
void watchControl(DataChannel& dc, std::size_t index) {
  dc.onMessage([index](const DataChannelMessage& m) {
    if (m.binary) return;
    auto msg = json::Object::parse(m.text(), nullptr, false);
    if (msg.is_object() && msg.contains("type") && msg["type"].is_string()) {
      emit({{"type", "control"}, {"kind", msg["type"]}, {"channel", index}});
    }
  });
}

// Opens `count` more "control" channels and adds them to `controls`; false after an error.
bool openControls(PeerConnection& pc, std::vector<std::shared_ptr<DataChannel>>& controls,
                  std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    dcep::Open params;
    params.label = "control";
    auto channel = pc.createDataChannel(params);
    if (!channel) {
      emitError("channel: " + channel.error().message);
      return false;
    }
    watchControl(**channel, controls.size());
    controls.push_back(*channel);
  }
  return true;
}

// Waits for every channel of `controls` to open.
void awaitOpen(const std::vector<std::shared_ptr<DataChannel>>& controls) {
  for (const auto& dc : controls) {
    if (!waitFor([&] { return dc->state() == DataChannel::State::Open; }, kOpenTimeout)) {
      return emitError("a control channel did not open");
    }
  }
  emit({{"type", "controls"}, {"open", controls.size()}});
}

// What to send on one channel: `text`, `count` times.
struct Sends {
  std::string text;
  std::size_t count = 0;
};

// Sends on each channel of `controls` what `sends` gives for it, one channel after the other.
void fill(const std::vector<std::shared_ptr<DataChannel>>& controls,
          const std::vector<Sends>& sends) {
  if (sends.size() > controls.size()) return emitError("more sends than control channels");
  std::size_t total = 0;
  std::size_t messages = 0;
  for (std::size_t c = 0; c < sends.size(); ++c) {
    DataChannel& dc = *controls[c];
    for (std::size_t i = 0; i < sends[c].count; ++i) {
      if (!waitFor([&] { return dc.bufferedAmount() <= kLowWater; }, kOpenTimeout)) {
        return emitError("a control channel did not drain");
      }
      if (auto s = dc.sendText(sends[c].text); !s) return emitError("send: " + s.error().message);
      total += sends[c].text.size();
      ++messages;
    }
  }
  for (std::size_t c = 0; c < sends.size(); ++c) {
    if (!drained(*controls[c])) return emitError("a control channel did not drain");
  }
  emit({{"type", "filled"}, {"channels", sends.size()}, {"messages", messages}, {"bytes", total}});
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
    if (!drained(*dc)) return emitError("a flood channel did not drain");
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
  // The "control" channels kept, the first one opened with the answer; the jobs that wait for
  // channels and send on them run one at a time on `job`.
  std::vector<std::shared_ptr<DataChannel>> controls;
  std::thread job;
  const auto startJob = [&job](auto fn) {
    if (job.joinable()) job.join();
    job = std::thread(std::move(fn));
  };

  pc->onConnectionState([](PeerConnectionState s) {
    emit({{"type", "state"}, {"state", toString(s)}});
  });
  const auto afterAnswer = [&] {
    dcep::Open params;
    params.label = "control";
    auto channel = pc->createDataChannel(params);
    if (!channel) return emitError(channel.error().message);
    controls.push_back(*channel);
    (*channel)->onOpen([] { emit({{"type", "open"}}); });
    watchControl(**channel, 0);
  };
  const auto handle = [&](const std::string& type, const json::Doc& doc) {
    try {
      if (type == "flood") {
        auto labels = doc.value("labels", std::vector<std::string>{});
        const std::size_t bytes = doc.value("bytes", std::size_t{0});
        startJob([&pc, labels = std::move(labels), bytes] { flood(*pc, labels, bytes); });
      } else if (type == "controls" || type == "fill" || type == "text") {
        if (controls.empty()) {
          emitError("no control channel");
        } else if (type == "controls") {
          // The jobs get their own copy of the list, which only this thread changes.
          if (openControls(*pc, controls, doc.value("count", std::size_t{0}))) {
            startJob([controls] { awaitOpen(controls); });
          }
        } else if (type == "fill") {
          std::vector<Sends> sends;
          for (const auto& s : doc.value("sends", json::Doc::array())) {
            sends.push_back({s.value("text", std::string{}), s.value("count", std::size_t{0})});
          }
          startJob([controls, sends = std::move(sends)] { fill(controls, sends); });
        } else if (auto s = controls.front()->sendText(doc.value("text", "")); !s) {
          emitError("text: " + s.error().message);
        }
      }
    } catch (const std::exception& e) {
      emitError(std::string("bad command: ") + e.what());
    }
    return testing::Next::kGoOn;
  };
  const bool ran = testing::runOffering(pc, afterAnswer, handle);
  if (job.joinable()) job.join();
  pc->close();
  return ran ? 0 : 1;
}
