#include "core/session.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <system_error>
#include <thread>

#include "core/session_messages.h"

namespace kelto::core {
namespace {

struct socketResult {
  wsMessage msg;
  std::optional<Error> err;
  std::size_t bytes = 0;  // what it holds, counted against kSignalQueueBudget
};

std::array<const std::string*, 6> fieldsOf(const wsMessage& m) {
  return {&m.Type, &m.Code, &m.SDP, &m.Candidate, &m.Data, &m.Error};
}

// The length of a message's fields.
std::size_t fieldBytes(const wsMessage& m) {
  std::size_t n = 0;
  for (const std::string* s : fieldsOf(m))
    n += s->size();
  return n;
}

// What a queued result holds: its record and the allocations of its fields. The decoded fields
// are counted, not the text they came from: a raw value ("data", "candidate") is written out
// again and may be longer than it was in the message.
std::size_t heldBytes(const socketResult& r) {
  std::size_t n = sizeof(socketResult);
  for (const std::string* s : fieldsOf(r.msg))
    n += s->capacity();
  if (r.err) n += r.err->message.capacity();
  return n;
}

class supportSession {
 public:
  supportSession(desktopHost& host, sessionService& service, const createSessionResp& info,
                 const sessionTimings& timings)
      : host_(host),
        service_(service),
        info_(info),
        timings_(timings),
        clock_(host.clock()),
        ctx_(host.context().child()),
        heartbeat_(clock_, timings.heartbeat),
        feedback_(clock_, timings.feedback),
        report_(clock_, timings.report) {}

  // When the first dial fails, run() returns without cancelling, and it is this cancel that lets
  // the closer task end. After a normal run both calls have nothing left to do.
  ~supportSession() {
    closeConnection();
    ctx_.cancel();
    // tasks_ joins the watcher, then reader_ the last reader; both end with the context.
  }

  void run(const sessionMediaFactory& makeMedia);

  // Any thread: the connection queues concurrent writes itself, so none is made under a lock.
  bool sendSignal(const wsMessage& m) {
    std::shared_ptr<signalConnection> conn;
    {
      std::lock_guard lock(connMu_);
      conn = conn_;
    }
    return conn && conn->write(ctx_, encodeWsMessage(m), timings_.writeDeadline).ok();
  }

 private:
  void watch();
  bool connectSignal();
  bool useConnection(std::shared_ptr<signalConnection> conn);
  void readMessages(std::shared_ptr<signalConnection> conn);
  bool awaitQueueRoom();
  void taken(const socketResult& r);
  void closeConnection() {
    std::shared_ptr<signalConnection> conn;
    {
      std::lock_guard lock(connMu_);
      conn.swap(conn_);
    }
    if (conn) conn->close();
  }

  void waitOne();
  void onResult(socketResult r);
  void endByUser();
  void onCancelled();
  void reconnect();
  bool pauseOrStop(TimePoint until);
  std::optional<bool> redialOrStop();

  desktopHost& host_;
  sessionService& service_;
  // Held by reference, like the timings: both must outlive the session.
  const createSessionResp& info_;
  const sessionTimings& timings_;
  Clock& clock_;
  // A child of the host's context: cancelling it ends this session alone, while cancelling the
  // host ends the session too.
  const Context ctx_;

  std::mutex connMu_;
  std::shared_ptr<signalConnection> conn_;
  Chan<socketResult> results_{16};
  // What the results the reader queued and the loop has not taken hold; the loop signals
  // queueDrained_ each time it takes one and leaves at most kSignalQueueBudget.
  std::atomic<std::size_t> queuedBytes_{0};
  Chan<signalToken> queueDrained_{1};
  Ticker heartbeat_;
  Ticker feedback_;
  Ticker report_;
  std::unique_ptr<sessionMedia> media_;
  // The messages' handling, and whether the session is over; made with the media.
  std::optional<sessionMessages> messages_;
  // The user's stop, handed from the watcher to the loop.
  Chan<signalToken> stops_{1};
  std::atomic<bool> stopRequested_{false};
  std::jthread reader_;  // the current connection's reader
  TaskGroup tasks_;      // last member: joined first on destruction
};

// The watcher takes the user's stop off the host's queue in every state, so that a stop does
// not wait for the loop: the loop sees it on stops_, and when the session still runs
// `stopGrace` later (a write stuck on a service that stopped reading, a dial that is never
// answered), the session context is cancelled, which aborts them. Stops after the first add
// nothing. When the context ends, the connection is closed, which ends a blocked reader.
void supportSession::watch() {
  std::optional<TimePoint> cutOff;
  while (!ctx_.cancelled()) {
    Select sel(systemClock());
    sel.onCancel(ctx_, [] {});
    host_.queues()
        .onDisconnect(sel,
                      [&] {
                        if (stopRequested_.exchange(true)) return;
                        (void)stops_.trySend(signalToken{});
                        cutOff = systemClock().now() + timings_.stopGrace;
                      })
        .onDeadline(cutOff,
                    [&] {
                      cutOff.reset();
                      ctx_.cancel();
                    })
        .wait();
  }
  closeConnection();
}

bool supportSession::connectSignal() {
  auto conn = service_.dialWS(ctx_, info_.WSURL, info_.Token);
  if (!conn) return false;
  return useConnection(std::move(*conn));
}

// A connection is replaced only after its reader handed on its last result (the read error
// that led to the reconnection) and the connection was closed, so joining that reader here
// does not wait: reconnections never pile up reader threads.
bool supportSession::useConnection(std::shared_ptr<signalConnection> conn) {
  if (reader_.joinable()) reader_.join();
  {
    std::lock_guard lock(connMu_);
    conn_ = conn;
  }
  try {
    reader_ = std::jthread([this, c = std::move(conn)] { readMessages(c); });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "kelto-desk-core: signalling reader not started: %s\n", e.what());
    closeConnection();
    return false;
  }
  return true;
}

void supportSession::readMessages(std::shared_ptr<signalConnection> conn) {
  for (;;) {
    if (!awaitQueueRoom()) return;
    socketResult r;
    if (auto text = conn->read(ctx_); !text) {
      r.err = text.error();
    } else if (auto m = decodeWsMessage(*text); !m) {
      r.err = m.error();
    } else {
      r.msg = std::move(*m);
      // A raw value is written out again: it may leave spare capacity, and it may be longer
      // than it was in the text (9e14 becomes 900000000000000.0). What it holds counts, and a
      // message that holds more than the read limit is refused as a longer text would be.
      r.msg.Data.shrink_to_fit();
      r.msg.Candidate.shrink_to_fit();
      if (const std::size_t held = fieldBytes(r.msg); held > kSignalReadLimit) {
        std::fprintf(stderr,
                     "kelto-desk-core: signalling message refused: %zu bytes once decoded\n", held);
        r = socketResult{};
        r.err = makeError("signalling message over the read limit once decoded");
      }
    }
    r.bytes = heldBytes(r);
    queuedBytes_ += r.bytes;
    const bool failed = r.err.has_value();
    if (!results_.send(std::move(r), ctx_) || failed) return;
  }
}

// While the queue holds more than its budget, the next message is not read: it waits at the
// service. A signal may be stale (sent for a result taken before this wait began), so the
// budget is checked again after each. False when the session's context ends first.
bool supportSession::awaitQueueRoom() {
  bool ended = false;
  while (!ended && queuedBytes_ > kSignalQueueBudget) {
    Select(clock_)
        .onCancel(ctx_, [&] { ended = true; })
        .onReceive(queueDrained_, [](signalToken) {})
        .wait();
  }
  return !ended;
}

// The loop took `r` off the queue.
void supportSession::taken(const socketResult& r) {
  if ((queuedBytes_ -= r.bytes) <= kSignalQueueBudget) (void)queueDrained_.trySend(signalToken{});
}

void supportSession::run(const sessionMediaFactory& makeMedia) {
  tasks_.spawn([this] { watch(); });
  if (!connectSignal()) {
    if (!stopRequested_) {
      host_.state().status("Falha ao conectar ao servidor");
      sleepFor(ctx_, clock_, timings_.firstConnectPause);
    }
    // A stop while dialling (or in the pause) ends the session as a stop does, without a
    // connection to send "session.end" on.
    if (stopRequested_) host_.state().status("Atendimento finalizado");
    return;
  }
  host_.state().status("Aguardando conexão...");

  media_ = makeMedia(
      sessionMediaDeps{host_, ctx_, [this](const wsMessage& m) { return sendSignal(m); }});
  media_->setUp();
  messages_.emplace(host_, *media_, info_.Code, clock_, timings_.approvalTimeout,
                    [this](const wsMessage& m) { return sendSignal(m); });
  heartbeat_ = Ticker(clock_, timings_.heartbeat);
  feedback_ = Ticker(clock_, timings_.feedback);
  report_ = Ticker(clock_, timings_.report);

  while (!messages_->over())
    waitOne();

  // On exit, last registered first: the timers end with the loop; then the capture controls
  // leave the host, the media are torn down, and the connection is closed.
  media_->removeCaptureControls();
  host_.state().setActive(false);
  media_->teardown();
  closeConnection();
  ctx_.cancel();
}

void supportSession::waitOne() {
  Select sel(clock_);
  if (auto* selections = media_->selectionQueue()) {
    sel.onReceive(*selections, [this](std::int64_t i) { media_->selectMonitor(i); });
  }
  host_.queues().onApproval(sel, [this](approvalDecision d) { messages_->onApprovalDecision(d); });
  host_.queues().onOutgoing(sel, [this](wsMessage m) { messages_->onOutgoing(std::move(m)); });
  sel.onCancel(ctx_, [this] { onCancelled(); })
      .onReceive(stops_, [this](signalToken) { endByUser(); })
      .onTick(&heartbeat_, [this] { sendSignal(typedSignal("heartbeat")); })
      .onTick(&feedback_, [this] { media_->feedbackTick(); })
      .onTick(&report_, [this] { media_->reportTick(); })
      .onDeadline(messages_->approvalDeadline(), [this] { messages_->approvalExpired(); })
      .onReceive(results_,
                 [this](socketResult r) {
                   taken(r);
                   onResult(std::move(r));
                 })
      .wait();
}

void supportSession::onResult(socketResult r) {
  if (r.err) {
    reconnect();
    return;
  }
  messages_->onMessage(std::move(r.msg));
}

void supportSession::endByUser() {
  sendSignal(typedSignal("session.end"));
  host_.state().status("Atendimento finalizado");
  messages_->end();
}

// A context cancelled by the user's stop (see watch) still ends the session as a stop does.
void supportSession::onCancelled() {
  if (stopRequested_) {
    endByUser();
  } else {
    messages_->end();
  }
}

// While it reconnects the loop serves no other source, except the user's stop: a technician
// whose connection and input outlive the loss must not outlive the user's "disconnect" too.
void supportSession::reconnect() {
  host_.media().connected(false);
  host_.state().update([](ipcSnapshot& s) { s.server = "Offline"; });
  host_.ui().event("server", "Offline");
  host_.state().status("Reconectando ao servidor...");
  closeConnection();
  const TimePoint deadline = clock_.now() + timings_.reconnectLimit;
  while (!messages_->over()) {
    if (clock_.now() >= deadline) {
      messages_->end();
      return;
    }
    if (!pauseOrStop(clock_.now() + timings_.reconnectStep)) return;
    if (const auto dialled = redialOrStop(); !dialled || *dialled) return;
  }
}

// False when the session ended (stopped or cancelled) before `until`.
bool supportSession::pauseOrStop(TimePoint until) {
  bool paused = false;
  Select(clock_)
      .onCancel(ctx_, [this] { onCancelled(); })
      .onReceive(stops_, [this](signalToken) { endByUser(); })
      .onDeadline(until, [&] { paused = true; })
      .wait();
  return paused;
}

// One dial, on a task of its own so that a stop ends it at once: whether it connected, or
// none when the session ended first (a connection made meanwhile is closed unused).
std::optional<bool> supportSession::redialOrStop() {
  const Context attempt = ctx_.child();
  Chan<Result<std::shared_ptr<signalConnection>>> dialled(1);
  std::jthread dialer([&] { dialled.trySend(service_.dialWS(attempt, info_.WSURL, info_.Token)); });
  std::optional<bool> outcome;
  Select(clock_)
      .onCancel(ctx_, [this] { onCancelled(); })
      .onReceive(stops_, [this](signalToken) { endByUser(); })
      .onReceive(dialled,
                 [&](Result<std::shared_ptr<signalConnection>> conn) {
                   if (!conn) {
                     outcome = false;
                     return;
                   }
                   useConnection(std::move(*conn));
                   outcome = true;
                 })
      .wait();
  attempt.cancel();
  return outcome;
}

}  // namespace

// The session object is destroyed before this returns, which joins its tasks: none of them uses
// the host or the service afterwards.
void runSession(desktopHost& host, sessionService& service, const sessionMediaFactory& media,
                const createSessionResp& session, const sessionTimings& timings) {
  supportSession s(host, service, session, timings);
  s.run(media);
}

}  // namespace kelto::core
