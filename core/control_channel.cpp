/*
 * Runs a control channel from open to close and keeps the list of a connection's channels. The
 * data channel's hooks queue tasks for the channel's worker, which offers each decoded text
 * message to the clipboard handler first and then dispatches it by type; binary messages go
 * straight to the file handler. A second thread expires the clipboard snapshot and aborts idle
 * transfers. Both depend on closed_ and ctx_: the first close sets the one and cancels the other,
 * which ends the housekeeping and makes waiting messages drop. The list calls and releases
 * channels outside its own lock.
 */
#include "core/control_channel.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

#include "base/host_identity.h"
#include "base/select.h"
#include "core/host.h"

namespace kelto::core {

namespace {

// Still tracks being closed, because reply() and handleMessage() ask the clipboard handler for
// that. Since handle() returns false, every message goes on to the dispatch by type.
class noClipboard final : public controlClipboard {
 public:
  void announce() override {}
  bool handle(const dcJSON&) override { return false; }
  bool closed() const override { return closed_.load(); }
  void close() override { closed_.store(true); }
  void expire() override {}

 private:
  std::atomic<bool> closed_{false};
};

class noFiles final : public controlFiles {
 public:
  void offer(std::string_view) override {}
  void binary(std::span<const std::byte>) override {}
  void abort(std::uint32_t, std::string_view) override {}
  std::vector<std::uint32_t> idleTransfers(TimePoint) override { return {}; }
  void close() override {}
};

// Encoded on the first call only. Initialising a local static is thread-safe, so the workers of
// several channels may call this at once.
const std::string& controlCapabilities() {
  static const std::string text = json::encode(json::Object{{"clipboard", true},
                                                            {"files", true},
                                                            {"input", true},
                                                            {"monitors", true},
                                                            {"os", thisHost().os},
                                                            {"privacy", false}});
  return text;
}

const std::string& privacyStatus() {
  static const std::string text =
      json::encode(json::Object{{"enabled", false},
                                {"error", thisHost().privacyUnavailable},
                                {"ok", false},
                                {"supported", false}});
  return text;
}

}  // namespace

// Appends without clearing `out`, which lets monitorsPayload write the whole list into one string.
void appendMonitor(std::string& out, const nativeMonitor& m) {
  json::Writer w(out);
  w.beginObject()
      .field("id", m.ID)
      .field("index", m.Index)
      .field("name", m.Name)
      .field("x", m.X)
      .field("y", m.Y)
      .field("w", m.W)
      .field("h", m.H)
      .field("primary", m.Primary)
      .endObject();
}

// For monitors A and B with B selected, this gives {"monitors":[A,B],"selected":B}, with B written
// out in full both times.
std::string monitorsPayload(const std::vector<nativeMonitor>& list, const nativeMonitor& selected) {
  std::string out = R"({"monitors":[)";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    appendMonitor(out, list[i]);
  }
  out += R"(],"selected":)";
  appendMonitor(out, selected);
  out += '}';
  return out;
}

// Moves the callbacks out of `deps` but leaves deps.handlers in place, because newControlChannel
// calls it afterwards. A missing geometry is replaced by a new one, so geometry_ is never null.
controlChannel::controlChannel(controlChannelDeps& deps)
    : ctx_(deps.ctx.child()),
      host_(deps.host),
      ui_(deps.host.ui()),
      dc_(std::move(deps.dc)),
      geometry_(deps.geometry ? std::move(deps.geometry) : std::make_shared<captureGeometry>()),
      input_(std::move(deps.input)),
      monitors_(std::move(deps.monitors)),
      captureSelect_(std::move(deps.captureSelect)),
      selectedIndex_(std::move(deps.selectedIndex)),
      inputEnded_(std::move(deps.inputEnded)),
      clock_(deps.clock) {}

// The order matters: the handlers are installed before any hook is registered, because onOpen runs
// at once on an open channel and its work uses clipboard_. The housekeeping thread uses both
// handlers and starts last.
std::shared_ptr<controlChannel> newControlChannel(controlChannelDeps deps) {
  std::shared_ptr<controlChannel> ch(new controlChannel(deps));
  controlHandlers handlers;
  if (deps.handlers) handlers = deps.handlers(*ch);
  ch->clipboard_ =
      handlers.clipboard ? std::move(handlers.clipboard) : std::make_unique<noClipboard>();
  ch->files_ = handlers.files ? std::move(handlers.files) : std::make_unique<noFiles>();

  // The hooks only hand work to the worker; the work runs there, in order. The worker is
  // stopped before the channel goes, so the work may use the channel itself.
  controlChannel* c = ch.get();
  const SerialWorker::Poster post = ch->worker_.poster();
  ch->dc_->onOpen([post, c] { (void)post.always([c] { c->opened(); }); });
  // The channel's context ends at once, so that work in progress for it (a platform request)
  // stops waiting; the rest of closing follows the messages already queued.
  ch->dc_->onClose([post, c, ctx = ch->ctx_] {
    ctx.cancel();
    (void)post.always([c] { c->closedByPeer(); });
  });
  // The hook may be copied by whoever runs it: the overrun flag is shared.
  auto lost = std::make_shared<std::atomic<bool>>(false);
  ch->dc_->onMessage([post, c, lost](bool binary, std::vector<std::byte> bytes) {
    // A message of 100 bytes counts as 260, so a flood of tiny messages also uses up the byte
    // bound.
    const std::size_t cost = bytes.size() + controlChannel::kQueuedItemOverhead;
    auto task = [c, binary, bytes = std::move(bytes)] { c->handleMessage(binary, bytes); };
    // The queue's item is a std::function and its cost; the task does not fit in the
    // function's own storage and takes an allocation of its own.
    constexpr std::size_t kAllocationHeader = 16;
    static_assert(sizeof(std::function<void()>) + sizeof(std::size_t) + sizeof(task) +
                      3 * kAllocationHeader <=
                  controlChannel::kQueuedItemOverhead);
    if (post(std::move(task), cost)) return;
    // Only the first refused message queues the overrun; the flag keeps later ones from adding
    // more tasks while the viewer goes on sending.
    if (!lost->exchange(true)) (void)post.always([c] { c->overrun(); });
  });
  ch->housekeeper_ = std::thread([c] { c->housekeeping(); });
  return ch;
}

// close() comes first because cancelling ctx_ ends the housekeeper's sleep, without which the join
// would not return. Both threads use a raw pointer to this channel, so they must end before its
// members go. For the same reason the last reference must not be dropped on either thread, which
// would then wait for itself.
controlChannel::~controlChannel() {
  close();
  worker_.stop();
  if (housekeeper_.joinable()) housekeeper_.join();
}

bool controlChannel::allowed() const {
  return host_.state().active() && !closed_.load();
}

Status controlChannel::sendText(std::string_view text) {
  return dc_->sendText(text);
}

Status controlChannel::sendBinary(std::span<const std::byte> data) {
  return dc_->sendBinary(data);
}

void controlChannel::reply(std::string_view type, std::string_view payloadJSON) {
  if (clipboard_->closed() || !allowed()) return;
  dcJSON m;
  m.Type = type;
  m.Data = payloadJSON;
  (void)dc_->sendText(encodeDC(m));
}

void controlChannel::replyObject(std::string_view type, const json::Object& payload) {
  reply(type, json::encode(payload));
}

void controlChannel::sendCaptureFrame() {
  if (!geometry_->dimensions().valid) return;
  (void)dc_->sendText(encodeDC(geometry_->frameMessage()));
}

void controlChannel::opened() {
  if (!host_.state().active()) {
    dc_->close();
    return;
  }
  clipboard_->announce();
  reply("control.capabilities", controlCapabilities());
  sendMonitors();
}

void controlChannel::sendMonitors() {
  const std::vector<nativeMonitor> list = monitors_ ? monitors_() : std::vector<nativeMonitor>{};
  if (list.empty()) return;
  std::int64_t index = selectedIndex_ ? selectedIndex_() : 0;
  // An index outside the list falls back to the first monitor: with two monitors, 2 becomes 0.
  // This keeps the access below in range.
  if (index < 0 || index >= static_cast<std::int64_t>(list.size())) index = 0;
  const nativeMonitor& selected = list[static_cast<std::size_t>(index)];
  reply("screen.monitors", monitorsPayload(list, selected));
  // Sent directly because W and H are fields of the message itself, while reply() fills only the
  // type and data. It therefore also skips reply()'s checks.
  dcJSON info;
  info.Type = "screen.info";
  info.W = selected.W;
  info.H = selected.H;
  (void)dc_->sendText(encodeDC(info));
  sendCaptureFrame();
}

// ctx_ is checked besides the closed flags because the close hook cancels it at once, while
// closed_ changes only when the queued closedByPeer runs. Messages waiting between the two are
// dropped here.
void controlChannel::handleMessage(bool binary, std::span<const std::byte> bytes) {
  // Messages queued behind a close, or behind the session's end, are dropped.
  if (clipboard_->closed() || !allowed() || ctx_.cancelled()) return;
  if (binary) {
    files_->binary(bytes);
    return;
  }
  // The limit applies to text only and comes before decoding. Longer messages are dropped without
  // an answer.
  if (bytes.size() > kMaxTextMessage) return;
  auto decoded =
      decodeDC(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!decoded.ok()) return;
  const dcJSON& m = *decoded;
  if (clipboard_->handle(m)) return;

  const std::string& t = m.Type;
  if (t == "mouse" || t == "key" || t == "text") {
    // Without an input callback the message counts as delivered. A failure is reported to the UI
    // shell, not to the viewer.
    Status s = input_ ? input_(m) : Status{};
    if (!s.ok())
      host_.ui().event("input.error", json::encode(json::Object{{"message", s.error().message}}));
  } else if (t == "recording") {
    host_.ui().event("recording", m.Data);
  } else if (t == "file.offer") {
    files_->offer(m.Data);
  } else if (t == "file.cancel") {
    cancelTransfer(m);
  } else if (t == "privacy.get" || t == "privacy.set") {
    reply("privacy.status", privacyStatus());
  } else if (t == "screen.list" || t == "screen.monitors") {
    sendMonitors();
  } else if (t == "screen.select") {
    selectMonitor(m);
  }
}

void controlChannel::cancelTransfer(const dcJSON& m) {
  auto doc = json::parseObject(m.Data);
  if (!doc.ok()) return;
  std::uint64_t id = 0;
  json::ObjectReader r(*doc);
  r.get("id", id);
  // Checked before narrowing, since 4294967296 would otherwise become 0 and cancel a different
  // transfer.
  if (!r.ok() || id > std::numeric_limits<std::uint32_t>::max()) return;
  files_->abort(static_cast<std::uint32_t>(id), "cancelled");
}

void controlChannel::selectMonitor(const dcJSON& m) {
  auto doc = json::parseObject(m.Data);
  if (!doc.ok()) return;
  std::int64_t index = 0;
  std::string id;
  json::ObjectReader r(*doc);
  r.get("index", index).get("id", id);
  if (!r.ok()) return;
  // A known ID wins over the index: {"index":0,"id":"B"} selects 1 when B has index 1. An unknown
  // ID leaves the index as sent.
  if (!id.empty() && monitors_) {
    for (const auto& mon : monitors_()) {
      if (mon.ID == id) {
        index = mon.Index;
        break;
      }
    }
  }
  Status s = captureSelect_ ? captureSelect_(index) : Status(makeError("session_ended"));
  if (!s.ok()) {
    replyObject("screen.error", json::Object{{"code", s.error().message}});
    return;
  }
  // When captureSelect_ only queues the index, as captureSupervisor::captureSelect does, this
  // answer may still name the old monitor. The supervisor sends the list again after switching.
  sendMonitors();
}

// Runs beside the worker, so the handlers' expire(), idleTransfers() and abort() may overlap with
// their message handling. The loop ends when ctx_ is cancelled.
void controlChannel::housekeeping() {
  while (sleepFor(ctx_, clock_, kHousekeepingPeriod)) {
    clipboard_->expire();
    // At 500 s on the clock the cutoff is 380 s: a transfer last active at 379 s is aborted, one
    // active at 380 s stays until a later round. With a round every 10 s, an idle transfer lasts
    // roughly 120 to 130 s.
    const auto idle = files_->idleTransfers(clock_.now() - kTransferIdle);
    for (auto id : idle)
      files_->abort(id, "transfer_timeout");
  }
}

// closeOnce() is evaluated first, so inputEnded_ is skipped when the session has already closed
// the channel.
void controlChannel::closedByPeer() {
  if (closeOnce() && inputEnded_) inputEnded_();
}

// Leaves closed_ unset, so a closedByPeer() that follows still wins closeOnce() and reports the
// end of input.
void controlChannel::overrun() {
  dc_->close();
}

void controlChannel::close() {
  (void)closeOnce();
}

// The exchange lets exactly one caller through, whatever thread it is on, so the handlers are
// closed once. closed_ is set before they close, so a reply() they make while closing is already
// refused.
bool controlChannel::closeOnce() {
  if (closed_.exchange(true)) return false;
  ctx_.cancel();
  clipboard_->close();
  files_->close();
  return true;
}

std::uint64_t controlChannelList::connection() const {
  std::lock_guard lock(mu_);
  return connection_;
}

void controlChannelList::add(std::shared_ptr<controlChannel> channel) {
  std::lock_guard lock(mu_);
  channels_.push_back(std::move(channel));
}

// The comparison and the insertion share one lock. If a caller read connection 3 and closeAll has
// since moved on to 4, the channel is refused instead of joining the next connection's list.
bool controlChannelList::add(std::shared_ptr<controlChannel> channel, std::uint64_t connection) {
  std::lock_guard lock(mu_);
  if (connection != connection_) return false;
  channels_.push_back(std::move(channel));
  return true;
}

// The copied references keep each channel alive during fn, even if it leaves the list meanwhile,
// and fn may call the list without deadlock. The last reference may then be released here, joining
// the channel's threads on the calling thread.
void controlChannelList::forEach(const std::function<void(controlChannel&)>& fn) {
  std::vector<std::shared_ptr<controlChannel>> now;
  {
    std::lock_guard lock(mu_);
    now = channels_;
  }
  for (auto& c : now)
    fn(*c);
}

std::size_t controlChannelList::dropClosed() {
  std::vector<std::shared_ptr<controlChannel>> gone;
  std::size_t open = 0;
  {
    std::lock_guard lock(mu_);
    // Open channels keep their order: from A open, B closed, C open, the list keeps A and C,
    // `gone` takes B and the result is 2.
    auto keep = std::stable_partition(channels_.begin(), channels_.end(),
                                      [](const auto& c) { return !c->closed(); });
    gone.assign(std::make_move_iterator(keep), std::make_move_iterator(channels_.end()));
    channels_.erase(keep, channels_.end());
    open = channels_.size();
  }
  // `gone` goes here, outside the lock: the last reference joins a channel's threads.
  return open;
}

// Emptying the list and raising the connection number happen under one lock, so no channel of the
// old connection can be added by number in between. Closing follows outside it, so slow handlers
// do not hold up other users of the list.
void controlChannelList::closeAll() {
  std::vector<std::shared_ptr<controlChannel>> gone;
  {
    std::lock_guard lock(mu_);
    gone.swap(channels_);
    ++connection_;
  }
  for (auto& c : gone)
    c->close();
}

std::size_t controlChannelList::size() const {
  std::lock_guard lock(mu_);
  return channels_.size();
}

}  // namespace kelto::core
