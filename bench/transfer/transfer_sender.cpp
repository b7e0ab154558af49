// The technician's side of the file-transfer benchmark on our own WebRTC stack: it offers what
// the viewer page offers (a receive-only video section and the "control" data channel, opened
// by us), and sends files with the viewer's control messages and 64 KiB binary chunks, keeping
// about 1 MiB queued in the channel. Signalling is left to the driver (transfer_offerer.js):
// JSON lines on standard input and output.
//
// In:  {"type":"answer","sdp":...}  {"type":"candidate","candidate":{...}}
//      {"type":"send","id":N,"size":BYTES,"seed":S}  {"type":"close"}
// Out: {"type":"offer","sdp":...}  {"type":"candidate","candidate":{...}}  {"type":"state",...}
//      {"type":"open"}  {"type":"control","kind":...}  {"type":"error","message":...}
//      {"type":"result","id":N,"reply":"file.done","ms":...,"cpu_s":...,"sha256":...,"bytes":...}
//      (ms and cpu_s: from the first chunk to the reply; the file is made and hashed before)
//
// ICE gathers on the addresses of TARVO_ICE_LOCAL_ADDRESSES (default 127.0.0.1) and, when they
// are all loopback, takes loopback candidates only.
#include <openssl/evp.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "rtc/transport/peer_connection.h"
#include "tests/rtc/signalling_loop.h"

using namespace kelto;
using namespace kelto::rtc;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kChunk = 65536;
// The viewer's bufferedAmountLowThreshold: it sends while at most this much is queued.
constexpr std::size_t kLowWater = 1 << 20;
// Binary message kinds and header of the control channel's file frames.
constexpr std::uint8_t kFileData = 1;
constexpr std::uint8_t kFileEnd = 2;
constexpr std::size_t kHeader = 9;
// Bounds: the largest file and the longest wait for any one reply.
constexpr std::uint64_t kMaxFile = 4ull << 30;
constexpr auto kReplyTimeout = 120s;

// One JSON line on standard output, whole, as every event of the signalling loop.
void emit(const json::Object& o) {
  testing::emit(json::encode(o));
}

void emitError(const std::string& message) {
  emit({{"type", "error"}, {"message", message}});
}

// The bytes of the test files: xorshift32, one byte per step (as the browser tests make them).
std::vector<std::byte> pattern(std::size_t size, std::uint32_t seed) {
  std::vector<std::byte> b(size);
  std::uint32_t x = seed != 0 ? seed : 1;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<std::byte>(x & 0xff);
  }
  return b;
}

std::string sha256Hex(std::span<const std::byte> data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

// User and system CPU time of this process so far (every thread).
double processCpuSeconds() {
  rusage u{};
  if (getrusage(RUSAGE_SELF, &u) != 0) return 0;
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

void putU32(std::byte* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    at[i] = static_cast<std::byte>((v >> (8 * i)) & 0xff);
}

// The replies of the core about files, and the channel's drain, for the sending thread.
class Replies {
 public:
  void push(std::uint64_t id, std::string type, std::string code) {
    std::lock_guard lock(mu_);
    replies_.push_back({id, std::move(type), std::move(code)});
    cv_.notify_all();
  }
  void wake() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  void fail() {
    std::lock_guard lock(mu_);
    failed_ = true;
    cv_.notify_all();
  }
  // The first reply to `id` of one of the types, or none on timeout or failure.
  std::optional<std::pair<std::string, std::string>> await(
      std::uint64_t id, std::initializer_list<std::string_view> types) {
    std::unique_lock lock(mu_);
    std::optional<std::pair<std::string, std::string>> found;
    cv_.wait_for(lock, kReplyTimeout, [&] {
      for (const auto& r : replies_) {
        for (auto t : types) {
          if (r.id == id && r.type == t) {
            found = std::make_pair(r.type, r.code);
            return true;
          }
        }
      }
      return failed_;
    });
    return found;
  }
  // Waits until the channel's queue is at or below the low-water mark.
  bool drained(const DataChannel& dc) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kReplyTimeout, [&] {
      return failed_ || dc.bufferedAmount() <= kLowWater;
    }) && !failed_;
  }

 private:
  struct Reply {
    std::uint64_t id;
    std::string type;
    std::string code;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Reply> replies_;
  bool failed_ = false;
};

// Offers one file, sends it whole once accepted and ends it; reports the final reply and the
// time from the first chunk handed to the channel to that reply.
void sendFile(DataChannel& dc, Replies& replies, std::uint64_t id, std::size_t size,
              std::uint32_t seed) {
  const auto bytes = pattern(size, seed);
  const std::string digest = sha256Hex(bytes);
  json::Object offer{{"type", "file.offer"},
                     {"data",
                      {{"id", id},
                       {"name", "bench-" + std::to_string(id) + ".bin"},
                       {"size", size},
                       {"mime", ""}}}};
  if (auto s = dc.sendText(json::encode(offer)); !s) return emitError(s.error().message);
  auto accepted = replies.await(id, {"file.accept", "file.error"});
  if (!accepted || accepted->first != "file.accept") {
    emit({{"type", "result"},
          {"id", id},
          {"reply", accepted ? accepted->first : "timeout"},
          {"code", accepted ? accepted->second : ""}});
    return;
  }
  std::vector<std::byte> frame(kHeader + kChunk);
  frame[0] = static_cast<std::byte>(kFileData);
  putU32(frame.data() + 1, static_cast<std::uint32_t>(id));
  const auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = processCpuSeconds();
  std::uint32_t seq = 0;
  for (std::size_t at = 0; at < size; at += kChunk, ++seq) {
    if (!replies.drained(dc)) return emitError("the channel did not drain");
    const std::size_t n = std::min(kChunk, size - at);
    putU32(frame.data() + 5, seq);
    std::memcpy(frame.data() + kHeader, bytes.data() + at, n);
    if (auto s = dc.sendBinary(std::span(frame.data(), kHeader + n)); !s) {
      return emitError(s.error().message);
    }
  }
  std::byte end[kHeader];
  end[0] = static_cast<std::byte>(kFileEnd);
  putU32(end + 1, static_cast<std::uint32_t>(id));
  putU32(end + 5, seq);
  if (auto s = dc.sendBinary(end); !s) return emitError(s.error().message);
  auto reply = replies.await(id, {"file.done", "file.error"});
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = processCpuSeconds() - cpu0;
  emit({{"type", "result"},
        {"id", id},
        {"reply", reply ? reply->first : "timeout"},
        {"code", reply ? reply->second : ""},
        {"ms", ms},
        {"cpu_s", cpu},
        {"bytes", size},
        {"sha256", digest}});
}

// A text message of the core: replies about files go to the sending thread, others are noted.
// Malformed or unexpected messages are ignored.
void handleControl(Replies& replies, std::string_view text) {
  auto msg = json::Object::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object() || !msg.contains("type") || !msg["type"].is_string()) {
    return;
  }
  const std::string kind = msg["type"].get<std::string>();
  if (!kind.starts_with("file.")) {
    emit({{"type", "control"}, {"kind", kind}});
    return;
  }
  const json::Object empty = json::Object::object();
  const auto& data = msg.contains("data") && msg["data"].is_object() ? msg["data"] : empty;
  const std::uint64_t id =
      data.contains("id") && data["id"].is_number_unsigned() ? data["id"].get<std::uint64_t>() : 0;
  std::string code =
      data.contains("code") && data["code"].is_string() ? data["code"].get<std::string>() : "";
  replies.push(id, kind, std::move(code));
}

std::vector<std::string> localAddresses() {
  std::vector<std::string> out;
  std::string list = envOr("TARVO_ICE_LOCAL_ADDRESSES", "127.0.0.1");
  std::size_t at = 0;
  while (at <= list.size()) {
    std::size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    std::string a = list.substr(at, comma - at);
    if (!a.empty()) out.push_back(a);
    at = comma + 1;
  }
  return out;
}

}  // namespace

int main() {
  PeerConnectionConfig config;
  config.localAddresses = localAddresses();
  config.loopbackOnly = true;
  for (const auto& a : config.localAddresses) {
    if (!a.starts_with("127.") && a != "::1") config.loopbackOnly = false;
  }
  // The core answers only offers it can stream its screen to.
  config.offerReceiveVideo = true;
  auto created = PeerConnection::create(config);
  if (!created) {
    emitError(created.error().message);
    return 1;
  }
  std::unique_ptr<PeerConnection> pc = std::move(*created);
  Replies replies;
  std::shared_ptr<DataChannel> dc;
  std::thread sender;

  pc->onConnectionState([&](PeerConnectionState s) {
    emit({{"type", "state"}, {"state", toString(s)}});
    if (s == PeerConnectionState::Failed || s == PeerConnectionState::Closed) replies.fail();
  });
  const auto afterAnswer = [&] {
    dcep::Open params;
    params.label = "control";
    auto channel = pc->createDataChannel(params);
    if (!channel) return emitError(channel.error().message);
    dc = *channel;
    dc->onOpen([] { emit({{"type", "open"}}); });
    dc->onBufferedAmountLow(kLowWater, [&replies] { replies.wake(); });
    dc->onMessage([&replies](const DataChannelMessage& m) {
      if (!m.binary) handleControl(replies, m.text());
    });
  };
  const auto handle = [&](const std::string& type, const json::Doc& doc) {
    if (type != "send") return testing::Next::kGoOn;
    try {
      const std::uint64_t id = doc.value("id", std::uint64_t{0});
      const std::uint64_t size = doc.value("size", std::uint64_t{0});
      const std::uint32_t seed = doc.value("seed", std::uint32_t{1});
      // The driver asks for the next file once the last one's result is out.
      if (sender.joinable()) sender.join();
      if (!dc || size > kMaxFile) {
        emitError("cannot send now");
      } else {
        sender = std::thread([&dc, &replies, id, size, seed] {
          sendFile(*dc, replies, id, static_cast<std::size_t>(size), seed);
        });
      }
    } catch (const std::exception& e) {
      emitError(std::string("bad command: ") + e.what());
    }
    return testing::Next::kGoOn;
  };
  const bool ran = testing::runOffering(pc, afterAnswer, handle);
  replies.fail();
  if (sender.joinable()) sender.join();
  pc->close();
  return ran ? 0 : 1;
}
