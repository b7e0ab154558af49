// What the viewer sends on the "control" data channel: text messages (input, monitor choice,
// clipboard requests, file offers and cancels) and binary file chunks, in any order, with the
// channel closed or reopened and time passing in between. The channel runs with its real
// clipboard and file handlers, the input path into the helper, and a UI shell that answers its
// platform requests at once. Nothing crashes or hangs, and no file is created outside the
// folders the UI shell and the clipboard handler chose.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "core/capture_geometry.h"
#include "core/control_channel.h"
#include "core/control_handlers.h"
#include "core/host.h"
#include "core/native_input.h"
#include "fuzz/fuzz_input.h"
#include "tests/control/fake_data_channel.h"

namespace {

namespace fs = std::filesystem;
using namespace kelto::core;

struct Folders {
  Folders() {
    std::string tmpl = (fs::temp_directory_path() / "kelto-fuzz-control-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    base = tmpl;
    fs::create_directories(base / "src");
    std::ofstream(base / "src" / "small.txt") << "clipboard file\n";
    std::ofstream(base / "src" / "large.bin") << std::string(150000, 'x');
  }
  ~Folders() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  // The clipboard handler's temporary root and the UI shell's download folder, empty.
  void reset() {
    std::error_code ec;
    fs::remove_all(base / "clip", ec);
    fs::remove_all(base / "saved", ec);
    fs::create_directories(base / "clip");
    fs::create_directories(base / "saved");
  }
  std::set<std::string> entries() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(base))
      out.insert(e.path().filename().string());
    return out;
  }
  fs::path base;
};

// The UI shell: answers "clipboard.read", "clipboard.write" and "files.offer" as they are
// written, from a clipboard of its own.
class ShellSink final : public LineSink {
 public:
  explicit ShellSink(const Folders& folders) : folders_(folders) {}
  void attach(desktopHost& host) { host_ = &host; }

  bool writeLine(std::string_view line) override {
    auto doc = kelto::json::parse(line);
    if (!doc || !doc->is_object()) std::abort();
    if (doc->value("type", "") != "event" || doc->value("kind", "") != "platform") return true;
    auto req = kelto::json::parse(doc->value("text", ""));
    if (!req || !req->is_object()) std::abort();
    bridgeReply reply;
    reply.ID = req->value("id", std::uint64_t{0});
    reply.OK = true;
    const std::string method = req->value("method", "");
    const auto& params = (*req)["params"];
    std::lock_guard lock(mu_);
    if (method == "clipboard.read") {
      reply.Data = kelto::json::encode(
          kelto::json::Object{{"files", files_}, {"revision", revision_}, {"text", text_}});
      if (++reads_ % 5 == 0) ++revision_;
    } else if (method == "clipboard.write") {
      ++revision_;
      if (params.contains("text") && params["text"].is_string()) {
        text_ = params["text"].get<std::string>();
        files_.clear();
      } else if (params.contains("files") && params["files"].is_array()) {
        files_ = params["files"].get<std::vector<std::string>>();
        text_.clear();
      } else {
        std::abort();
      }
    } else if (method == "files.offer") {
      const std::string path =
          (folders_.base / "saved" / ("file-" + std::to_string(++offers_))).string();
      reply.Data = kelto::json::encode(kelto::json::Object{{"accept", true}, {"path", path}});
    } else {
      std::abort();
    }
    if (host_ != nullptr) (void)host_->ui().deliverPlatformReply(reply);
    return true;
  }

  void reset(bool files) {
    std::lock_guard lock(mu_);
    text_ = files ? "" : "texto da área de transferência";
    files_.clear();
    if (files) {
      files_ = {(folders_.base / "src" / "small.txt").string(),
                (folders_.base / "src" / "large.bin").string()};
    }
    revision_ = 1;
  }

 private:
  const Folders& folders_;
  desktopHost* host_ = nullptr;
  std::mutex mu_;
  std::string text_;
  std::vector<std::string> files_;
  std::uint32_t revision_ = 1;
  int reads_ = 0;
  int offers_ = 0;
};

// kelto-input as the input path sees it: every request is answered.
class AnsweringLink final : public nativeLink {
 public:
  kelto::Result<std::string> nativeRequest(std::string_view request) override {
    if (!kelto::json::parse(request)) std::abort();
    return std::string("{}");
  }
};

std::vector<nativeMonitor> monitors() {
  std::vector<nativeMonitor> list(2);
  list[0].ID = "1";
  list[0].Name = "Monitor 1";
  list[0].W = 1920;
  list[0].H = 1080;
  list[0].Primary = true;
  list[1].ID = "2";
  list[1].Index = 1;
  list[1].Name = "Monitor 2";
  list[1].X = -1280;
  list[1].W = 1280;
  list[1].H = 1024;
  return list;
}

// The viewer learns the ids of a clipboard snapshot from the channel's replies: "@manifest@"
// and "@file@" in a message stand for the ids of the last "clipboard.files" reply, so that
// reads of snapshot files are reached.
std::string withSnapshotIDs(std::string_view text, const testing::FakeDataChannel& dc) {
  std::string out(text);
  if (out.find('@') == std::string::npos) return out;
  std::string manifest, file;
  const auto sent = dc.sent();
  for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
    auto doc = kelto::json::parse(*it);
    if (!doc || doc->value("type", "") != "clipboard.files") continue;
    const auto& d = (*doc)["data"];
    manifest = d.value("manifest_id", "");
    if (d.contains("files") && d["files"].is_array() && !d["files"].empty())
      file = d["files"].back().value("id", "");
    break;
  }
  for (const auto& [token, value] :
       {std::pair{std::string("@manifest@"), manifest}, std::pair{std::string("@file@"), file}}) {
    for (auto at = out.find(token); at != std::string::npos;
         at = out.find(token, at + value.size()))
      out.replace(at, token.size(), value);
  }
  return out;
}

// Answers to file offers sent so far.
std::size_t offerAnswers(const testing::FakeDataChannel& dc) {
  std::size_t n = 0;
  for (const auto& type : dc.types())
    n += type == "file.accept" || type == "file.error" ? 1 : 0;
  return n;
}

// Delivers a text message. A file offer is decided on a task of its own; like the viewer, wait
// (a bounded time) for its answer before going on, so that the input's later chunks meet the
// same state on every run.
void deliverText(testing::FakeDataChannel& dc, const controlChannel& channel,
                 std::string_view text) {
  const std::string message = withSnapshotIDs(text, dc);
  auto decoded = decodeDC(message);
  if (!decoded || decoded->Type != "file.offer" || !channel.allowed()) {
    dc.deliver(message);
    return;
  }
  const std::size_t before = offerAnswers(dc);
  dc.deliver(message);
  for (int i = 0; i < 2000 && offerAnswers(dc) == before && channel.allowed(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Folders folders;
  static const std::set<std::string> expected = [] {
    folders.reset();
    return folders.entries();
  }();
  static AnsweringLink link;
  static nativeInputBridge bridge(link);
  if (size > 1 << 20) return 0;
  folders.reset();

  ShellSink sink(folders);
  sink.reset(size > 0 && (data[0] & 1) != 0);
  desktopHost host(kelto::Context::root(), sink);
  sink.attach(host);
  host.state().setActive(true);
  kelto::ManualClock clock;
  auto geometry = std::make_shared<captureGeometry>();
  geometry->update(1920, 1080);
  std::int64_t selected = 0;
  auto dc = std::make_shared<testing::FakeDataChannel>();

  controlChannelDeps deps{kelto::Context::root(),
                          host,
                          dc,
                          geometry,
                          [&](const dcJSON& m) {
                            const frameSize s = geometry->inputDimensions(m);
                            const auto list = monitors();
                            return bridge.nativeInput(s.width, s.height, m,
                                                      list[static_cast<std::size_t>(selected)]);
                          },
                          monitors,
                          [&](std::int64_t index) -> kelto::Status {
                            if (index < 0 || index > 1)
                              return kelto::makeError("monitor_not_found");
                            selected = index;
                            return {};
                          },
                          [&] { return selected; },
                          clipboardHandlers({(folders.base / "clip").string()}),
                          clock};
  auto channel = newControlChannel(std::move(deps));
  dc->open();

  kelto::fuzz::RecordReader records(data, size);
  while (auto r = records.next()) {
    switch (r->tag) {
      case 'B':
        dc->deliverBinary(std::vector<std::byte>(r->bytes.begin(), r->bytes.end()));
        break;
      case 'C':
        dc->closedByPeer();
        break;
      case 'O':
        dc->open();
        break;
      case 'W':
        clock.advance(std::chrono::seconds(130));
        break;
      default:
        deliverText(*dc, *channel, r->text());
    }
  }
  channel.reset();
  bridge.nativeReleaseAll();

  // Everything the viewer caused was written in the two folders.
  if (folders.entries() != expected) std::abort();
  for (const auto& m : dc->sent()) {
    if (!kelto::json::parse(m)) std::abort();
  }
  return 0;
}
