// A control channel with the real clipboard and file handlers over an in-memory data channel,
// and a UI shell that answers the host's platform requests from a clipboard of its own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/thread_start.h"
#include "core/control_channel.h"
#include "core/control_handlers.h"
#include "core/disk_budget.h"
#include "core/host.h"
#include "tests/control/fake_data_channel.h"
#include "tests/core/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace kelto::core::testing {

// One platform request as the UI shell saw it.
struct platformCall {
  std::string method;
  json::Doc params;
};

// Answers "clipboard.read", "clipboard.write" and "files.offer" on its own thread.
class FakeUIShell {
 public:
  explicit FakeUIShell(desktopHost& host, RecordingSink& sink) : host_(host), sink_(sink) {
    thread_ = std::thread([this] { run(); });
  }
  ~FakeUIShell() {
    stop_.store(true);
    release();
    thread_.join();
  }

  // The clipboard.
  std::mutex mu;
  std::uint32_t revision = 1;
  std::string text;
  std::vector<std::string> files;
  bool failReads = false;
  bool failWrites = false;
  int bumpAfterReads = -1;  // the revision changes after this many more reads (-1: never)
  // The user's answer to "files.offer": {"accept", "path"} as JSON, or "" to refuse with ok false.
  std::string offerAnswer = R"({"accept":false,"path":""})";
  bool holdOffers = false;  // keep "files.offer" unanswered until release()
  bool holdReads = false;   // keep "clipboard.read" unanswered until release()

  // Answers the held offers and stops holding.
  void release() {
    std::vector<bridgeReply> held;
    {
      std::lock_guard lock(mu);
      holdOffers = false;
      holdReads = false;
      held.swap(held_);
    }
    for (const auto& r : held)
      (void)host_.ui().deliverPlatformReply(r);
  }
  std::vector<platformCall> calls() {
    std::lock_guard lock(mu);
    return calls_;
  }
  std::size_t countCalls(const std::string& method) {
    std::size_t n = 0;
    for (const auto& c : calls())
      n += c.method == method ? 1 : 0;
    return n;
  }
  // Waits (real time, bounded) until `n` requests of `method` arrived.
  bool waitForCalls(const std::string& method, std::size_t n) {
    for (int i = 0; i < 5000; ++i) {
      if (countCalls(method) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

 private:
  void run() {
    std::size_t seen = 0;
    while (!stop_.load()) {
      const auto lines = sink_.lines();
      if (seen >= lines.size()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      for (; seen < lines.size() && !stop_.load(); ++seen) {
        auto [kind, body] = eventOf(lines[seen]);
        if (kind != "platform") continue;
        auto req = json::parse(body);
        if (!req) continue;
        answer(req->at("id").get<std::uint64_t>(), req->at("method").get<std::string>(),
               req->at("params"));
      }
    }
  }

  void answer(std::uint64_t id, const std::string& method, const json::Doc& params) {
    bridgeReply reply;
    reply.ID = id;
    {
      std::unique_lock lock(mu);
      calls_.push_back({method, params});
      if (method == "clipboard.read") {
        reply.OK = !failReads;
        json::Object snap{{"files", files}, {"revision", revision}, {"text", text}};
        reply.Data = json::encode(snap);
        if (bumpAfterReads > 0 && --bumpAfterReads == 0) {
          ++revision;
          bumpAfterReads = -1;
        }
        if (holdReads) {
          held_.push_back(reply);
          return;
        }
      } else if (method == "clipboard.write") {
        reply.OK = !failWrites;
        if (reply.OK) {
          ++revision;
          if (params.contains("text")) {
            text = params.at("text").get<std::string>();
            files.clear();
          } else {
            files = params.at("files").get<std::vector<std::string>>();
            text.clear();
          }
        }
      } else if (method == "files.offer") {
        reply.OK = !offerAnswer.empty();
        reply.Data = offerAnswer;
        if (holdOffers) {
          held_.push_back(reply);
          return;
        }
      }
    }
    (void)host_.ui().deliverPlatformReply(reply);
  }

  desktopHost& host_;
  RecordingSink& sink_;
  std::vector<bridgeReply> held_;
  std::vector<platformCall> calls_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ChannelFixture : public ::testing::Test {
 protected:
  ChannelFixture() {
    host.state().setActive(true);
    controlChannelDeps deps{Context::root(),
                            host,
                            dc,
                            nullptr,
                            nullptr,
                            nullptr,
                            nullptr,
                            nullptr,
                            clipboardHandlers({temp.path(),
                                               [this](std::function<void()> fn) {
                                                 return threadStarter ? threadStarter(std::move(fn))
                                                                      : startThread(std::move(fn));
                                               },
                                               disk}),
                            clock};
    channel = newControlChannel(std::move(deps));
    settleOn(*dc, channel);
    dc->open();
    dc->clear();
  }
  ~ChannelFixture() override {
    channel.reset();
    shell.reset();
  }

  void send(const std::string& type, const std::string& data, const std::string& text = "") {
    dcJSON m;
    m.Type = type;
    m.Data = data;
    m.Text = text;
    dc->deliver(encodeDC(m));
  }
  std::vector<json::Doc> messages() const {
    std::vector<json::Doc> out;
    for (const auto& s : dc->sent())
      out.push_back(*json::parse(s));
    return out;
  }
  // The last message sent, parsed, with its "data" parsed too (under "data").
  json::Doc last() const {
    auto all = messages();
    if (all.empty()) return json::Doc();
    return all.back();
  }
  static json::Doc dataOf(const json::Doc& m) {
    if (!m.contains("data")) return json::Doc();
    return m.at("data");
  }
  // Waits for a message of `type` and returns it.
  std::optional<json::Doc> waitForType(const std::string& type, std::size_t count = 1) {
    for (int i = 0; i < 5000; ++i) {
      std::size_t n = 0;
      for (const auto& m : messages()) {
        if (m.value("type", "") == type && ++n == count) return m;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  }
  std::size_t countType(const std::string& type) const {
    std::size_t n = 0;
    for (const auto& t : dc->types())
      n += t == type ? 1 : 0;
    return n;
  }
  // The "chat" events written to the UI shell.
  std::vector<json::Doc> progressNotes() const {
    std::vector<json::Doc> out;
    for (const auto& l : sink.lines()) {
      auto [kind, text] = eventOf(l);
      if (kind == "chat") out.push_back(*json::parse(text));
    }
    return out;
  }

  // The file offers' threads start through this when it is set (before the messages that start
  // them are sent).
  ThreadStarter threadStarter;
  // The free space incoming files see (or the probe's error): the real disk's while `space` is
  // empty.
  std::mutex spaceMu;
  std::optional<Result<diskSpace>> space;
  std::shared_ptr<diskBudget> disk =
      std::make_shared<diskBudget>([this](const std::string& folder) -> Result<diskSpace> {
        std::lock_guard lock(spaceMu);
        if (space) return *space;
        return statDiskSpace(folder);
      });

  kelto::testing::TempDir temp;
  RecordingSink sink;
  desktopHost host{Context::root(), sink};
  ManualClock clock;
  std::shared_ptr<FakeDataChannel> dc = std::make_shared<FakeDataChannel>();
  std::unique_ptr<FakeUIShell> shell = std::make_unique<FakeUIShell>(host, sink);
  std::shared_ptr<controlChannel> channel;
};

}  // namespace kelto::core::testing
