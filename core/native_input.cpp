#include "core/native_input.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/env.h"
#include "base/errno_error.h"
#include "base/json.h"

namespace kelto::core {

namespace {

constexpr std::size_t kMaxReplyLine = 65536;

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("write", errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::string nativeHelperPath() {
  std::string path = envOr("TARVO_NATIVE_INPUT_PATH", "");
  if (!path.empty()) return path;
  auto self = executablePath();
  if (!self.ok()) return "kelto-input";
  const auto slash = self->rfind('/');
  if (slash == std::string::npos) return "kelto-input";
  return self->substr(0, slash + 1) + "kelto-input";
}

nativeHelper::nativeHelper(nativeHelperOptions options) : options_(std::move(options)) {}

nativeHelper::~nativeHelper() {
  std::lock_guard lock(mu_);
  forgetLocked(false);
}

pid_t nativeHelper::helperPid() const {
  std::lock_guard lock(mu_);
  return process_ ? process_->pid() : -1;
}

Status nativeHelper::startLocked() {
  ProcessOptions po;
  po.program = options_.path.empty() ? nativeHelperPath() : options_.path;
  // The helper posts input events; it gets no brand token and no proxy credentials.
  po.env = childEnvironment();
  po.in = ProcessOptions::Stdin::Pipe;
  po.out = ProcessOptions::Stdout::Pipe;
  po.err = ProcessOptions::Stderr::Inherit;
  po.exitGrace = options_.exitGrace;
  auto started = Process::start(ctx_, std::move(po));
  if (!started.ok()) {
    // A pipe that cannot be made is reported as it is; anything else means the program could
    // not be run.
    if (started.error().message.starts_with("pipe:")) return started.error();
    return makeError(std::string(kHelperNotInstalled));
  }
  process_.emplace(std::move(*started));
  ++starts_;
  reader_ = std::make_unique<LineReader>(process_->stdoutFd(), 4096, kMaxReplyLine);
  return {};
}

void nativeHelper::forgetLocked(bool kill) {
  if (!process_) return;
  reader_.reset();
  if (kill) {
    process_->kill();
    (void)process_->wait();
  }
  // Destroying the handle closes the helper's input, lets it end by itself for the grace
  // period, then kills and reaps it.
  process_.reset();
}

Result<std::string> nativeHelper::nativeRequest(std::string_view request) {
  std::lock_guard lock(mu_);
  if (!process_) {
    if (auto s = startLocked(); !s.ok()) return s.error();
  }
  line_.assign(request);
  line_.push_back('\n');
  if (auto s = writeAll(process_->stdinFd(), line_); !s.ok()) {
    // A helper whose input is broken cannot answer again: the next request starts a new one.
    forgetLocked(true);
    return s.error();
  }
  auto reply = reader_->next(ctx_, options_.replyTimeout);
  if (!reply.ok()) {
    // No reply in time, or one that cannot be read: the helper may still answer later, so it
    // is given up before another request could take that answer for its own.
    forgetLocked(true);
    return makeError(std::string(kHelperEnded));
  }
  if (!reply->has_value()) {
    forgetLocked(false);
    return makeError(std::string(kHelperEnded));
  }
  auto doc = json::parse(**reply);
  if (!doc || !doc->is_object()) return makeError(std::string(kHelperNotAuthorized));
  bool ok = false;
  std::string error;
  std::string data;
  json::ObjectReader r(*doc);
  r.get("ok", ok).get("error", error).raw("data", data);
  if (!r.ok() || !ok) return makeError(std::string(kHelperNotAuthorized));
  return data;
}

namespace {

// c × s / d rounded down, for 0 <= c <= d and s >= 1, as (c × (s / d)) + (c × (s mod d)) / d:
// equal to the plain formula, but without its product, which overflows for the monitor sizes a
// broken helper may report. The second product stays below d², and d is a picture size
// (at most 65535) or the monitor's own size, where s mod d is 0.
std::int64_t scaleDown(std::int64_t c, std::int64_t s, std::int64_t d) {
  return c * (s / d) + c * (s % d) / d;
}

std::int64_t addSaturated(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

}  // namespace

std::pair<std::int64_t, std::int64_t> scaledPoint(std::int64_t rw, std::int64_t rh, const dcJSON& m,
                                                  const nativeMonitor& monitor) {
  if (rw < 2 || rh < 2) {
    rw = monitor.W;
    rh = monitor.H;
  }
  if (rw < 2 || rh < 2) return {monitor.X, monitor.Y};
  const std::int64_t cx = std::clamp<std::int64_t>(m.X, 0, rw - 1);
  const std::int64_t cy = std::clamp<std::int64_t>(m.Y, 0, rh - 1);
  const std::int64_t sx = std::max<std::int64_t>(monitor.W - 1, 1);
  const std::int64_t sy = std::max<std::int64_t>(monitor.H - 1, 1);
  return {addSaturated(monitor.X, scaleDown(cx, sx, rw - 1)),
          addSaturated(monitor.Y, scaleDown(cy, sy, rh - 1))};
}

std::vector<nativeMonitor> monitorsFromReply(const Result<std::string>& reply) {
  std::vector<nativeMonitor> list;
  if (reply.ok()) {
    auto doc = json::parse(*reply);
    if (doc && doc->is_array()) {
      for (const auto& entry : *doc) {
        if (!entry.is_object()) continue;
        nativeMonitor m;
        json::ObjectReader r(entry);
        r.get("id", m.ID)
            .get("index", m.Index)
            .get("name", m.Name)
            .get("x", m.X)
            .get("y", m.Y)
            .get("w", m.W)
            .get("h", m.H)
            .get("primary", m.Primary);
        list.push_back(std::move(m));
      }
    }
  }
  if (list.empty()) {
    nativeMonitor fallback;
    fallback.ID = "screen";
    fallback.Index = 0;
    fallback.Name = "Tela principal";
    fallback.W = 1920;
    fallback.H = 1080;
    fallback.Primary = true;
    list.push_back(std::move(fallback));
  }
  for (std::size_t i = 0; i < list.size(); ++i)
    list[i].Source = "Capture screen " + std::to_string(i);
  return list;
}

nativeInputBridge::nativeInputBridge(nativeLink& link, Clock& clock,
                                     std::unique_ptr<keyRewriter> rewriter)
    : link_(link),
      clock_(clock),
      rewriter_(rewriter ? std::move(rewriter) : platformKeyRewriter()),
      flusher_([this] { flushLoop(); }) {}

nativeInputBridge::~nativeInputBridge() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  waker_.wake();
  flusher_.join();
}

std::vector<nativeMonitor> nativeInputBridge::nativeMonitors() {
  return monitorsFromReply(link_.nativeRequest(R"({"type":"monitors"})"));
}

void nativeInputBridge::disarmLocked() {
  flushAt_.reset();
}

Status nativeInputBridge::nativeInput(std::int64_t rw, std::int64_t rh, const dcJSON& message,
                                      const nativeMonitor& monitor) {
  dcJSON m = message;
  std::tie(m.X, m.Y) = scaledPoint(rw, rh, m, monitor);
  std::lock_guard lock(mu_);
  ++generation_;
  disarmLocked();
  for (const auto& out : rewriter_->push(m)) {
    if (Status s = sendLocked(out); !s.ok()) {
      rewriter_->reset();
      // When the failure cost the helper, what it held is released now, not at the next input.
      if (!held_.empty() && !link_.helperRunning()) (void)settleLocked();
      return s.error();
    }
  }
  if (rewriter_->holding()) {
    flushAt_ = clock_.now() + kFlushDelay;
    flushGeneration_ = generation_;
    waker_.wake();
  }
  return {};
}

void nativeInputBridge::nativeReleaseAll() {
  std::lock_guard lock(mu_);
  ++generation_;
  disarmLocked();
  rewriter_->reset();
  if (!settleLocked().ok() || !link_.helperRunning()) return;
  if (link_.nativeRequest(R"({"type":"release"})").ok()) {
    held_ = {};
    return;
  }
  // The helper went with the request (killed unnoticed, say): its replacement is told instead.
  if (!held_.empty() && !link_.helperRunning()) (void)settleLocked();
}

Status nativeInputBridge::sendLocked(const dcJSON& m) {
  if (Status s = settleLocked(); !s.ok()) return s;
  request_.clear();
  appendDC(request_, m);
  auto reply = link_.nativeRequest(request_);
  noteLocked(m, reply.ok());
  if (!reply.ok()) return reply.error();
  return {};
}

// A press counts as held even when its reply failed, since the helper may have posted it; a
// release counts only when it was answered.
void nativeInputBridge::noteLocked(const dcJSON& m, bool sent) {
  const auto note = [&](std::vector<std::int64_t>& set, std::int64_t value, bool pressed) {
    const auto it = std::find(set.begin(), set.end(), value);
    if (pressed && it == set.end()) set.push_back(value);
    if (!pressed && sent && it != set.end()) set.erase(it);
  };
  if (m.Type == "mouse") {
    held_.x = m.X;
    held_.y = m.Y;
    if (m.Event == "down" || m.Event == "up") note(held_.buttons, m.Button, m.Event == "down");
  } else if (m.Type == "key") {
    note(held_.keys, m.VK, m.Event != "up");
  }
  held_.helper = link_.helperStarts();
}

// Releases, one by one through the helper now serving, what an earlier helper was left
// holding. The first failure stops it; what is still held is tried again next time.
Status nativeInputBridge::settleLocked() {
  if (held_.empty()) return {};
  if (link_.helperRunning() && link_.helperStarts() == held_.helper) return {};
  std::string request;
  const auto release = [&](dcJSON up, std::int64_t dcJSON::*field,
                           std::vector<std::int64_t>& set) -> Status {
    up.Event = "up";
    while (!set.empty()) {
      up.*field = set.back();
      request.clear();
      appendDC(request, up);
      if (auto r = link_.nativeRequest(request); !r.ok()) return r.error();
      set.pop_back();
    }
    return {};
  };
  dcJSON button;
  button.Type = "mouse";
  button.X = held_.x;
  button.Y = held_.y;
  if (Status s = release(button, &dcJSON::Button, held_.buttons); !s.ok()) return s;
  if (Status s = release(keyMessage("up", 0), &dcJSON::VK, held_.keys); !s.ok()) return s;
  held_.helper = link_.helperStarts();
  return {};
}

void nativeInputBridge::flushLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (flushAt_ && clock_.now() >= *flushAt_) {
      const bool current = flushGeneration_ == generation_;
      flushAt_.reset();
      if (!current) continue;
      for (const auto& out : rewriter_->flush()) {
        // Nobody waits for the flush: its failure shows at the next input, which finds the
        // helper replaced and what it held released first.
        (void)sendLocked(out);
      }
      continue;
    }
    const std::optional<TimePoint> deadline = flushAt_;
    lock.unlock();
    clock_.waitUntil(waker_, deadline);
    lock.lock();
  }
}

}  // namespace kelto::core
