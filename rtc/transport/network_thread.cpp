#include "rtc/transport/network_thread.h"

#include <mutex>

#include "base/c_callback.h"

namespace kelto::rtc {
namespace {

std::mutex gMu;
std::weak_ptr<NetworkThread> gCurrent;  // guarded by gMu
// A thread whose last holder let go on the thread itself. It cannot stop and join itself, so it
// is kept here, idle, and destroyed from another thread: by the next acquire() or release
// elsewhere, or at exit.
std::unique_ptr<NetworkThread> gRetired;  // guarded by gMu

// The deleter of every NetworkThread handed out.
void release(NetworkThread* thread) {
  std::unique_ptr<NetworkThread> owned(thread);
  if (owned->isCurrent()) {
    std::lock_guard lock(gMu);
    std::swap(owned, gRetired);  // a thread retired before is destroyed below, off its thread
  }
  // Destroyed here, without gMu: its last work may still call acquire().
}

struct Task {
  std::function<void()> fn;
};

// Work handed to the thread reports its own errors; nothing may unwind into GLib.
gboolean runTask(gpointer data) {
  guardCallback([task = static_cast<Task*>(data)] { task->fn(); });
  return G_SOURCE_REMOVE;
}

// GLib holds the task between attach and this destroy notification.
void deleteTask(gpointer data) {
  std::unique_ptr<Task> owned(static_cast<Task*>(data));
}

void attach(GSource* s, GMainContext* context, std::function<void()> fn) {
  auto task = std::make_unique<Task>(Task{std::move(fn)});
  g_source_set_callback(s, runTask, task.release(), deleteTask);
  g_source_attach(s, context);
}

}  // namespace

std::shared_ptr<NetworkThread> NetworkThread::acquire() {
  std::unique_ptr<NetworkThread> retired;
  std::shared_ptr<NetworkThread> t;
  {
    std::lock_guard lock(gMu);
    t = gCurrent.lock();
    if (!t) {
      retired = std::move(gRetired);
      t = std::shared_ptr<NetworkThread>(new NetworkThread(Private{}), release);
      gCurrent = t;
    }
  }
  return t;  // a retired thread is stopped and joined here, without gMu
}

NetworkThread::NetworkThread(Private)
    : context_(g_main_context_new()), loop_(g_main_loop_new(context_.get(), FALSE)) {
  static GSourceFuncs wakeFuncs = {nullptr, nullptr, &NetworkThread::drain,
                                   nullptr, nullptr, nullptr};
  wake_.reset(g_source_new(&wakeFuncs, sizeof(GSource)));
  g_source_set_callback(wake_.get(), nullptr, this, nullptr);
  g_source_set_priority(wake_.get(), G_PRIORITY_DEFAULT);
  g_source_attach(wake_.get(), context_.get());
  std::promise<void> started;
  auto ready = started.get_future();
  thread_ = std::thread([this, &started] {
    g_main_context_push_thread_default(context_.get());
    started.set_value();
    g_main_loop_run(loop_.get());
    // Finish what was handed over, and let sources that finish asynchronously (closing ICE
    // agents) complete.
    for (int i = 0; i < 100; ++i) {
      runQueued();
      bool dispatched = g_main_context_iteration(context_.get(), FALSE);
      std::lock_guard lock(queueMu_);
      if (!dispatched && queue_.empty()) break;
    }
    g_main_context_pop_thread_default(context_.get());
  });
  id_ = thread_.get_id();
  ready.wait();
}

NetworkThread::~NetworkThread() {
  // Never on the thread itself: release() keeps such a thread for another thread to destroy.
  post([loop = loop_.get()] { g_main_loop_quit(loop); });
  thread_.join();
  // The wake-up source, the loop and the context go with their owners, in that order.
}

void NetworkThread::post(std::function<void()> fn) {
  bool schedule = false;
  {
    std::lock_guard lock(queueMu_);
    queue_.push_back(std::move(fn));
    schedule = !std::exchange(drainScheduled_, true);
  }
  if (schedule) g_source_set_ready_time(wake_.get(), 0);  // thread-safe: wakes the loop
}

int NetworkThread::drain(GSource* source, GSourceFunc, void* self) {
  // Disarmed before the queue is taken: work posted after the take arms it again.
  g_source_set_ready_time(source, -1);
  guardCallback([self] { static_cast<NetworkThread*>(self)->runQueued(); });
  return G_SOURCE_CONTINUE;
}

void NetworkThread::runQueued() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queueMu_);
    batch.swap(queue_);
    drainScheduled_ = false;
  }
  // Work handed to the thread reports its own errors; one that throws does not stop the rest.
  for (auto& fn : batch)
    guardCallback(fn);
}

NetworkThread::Timer NetworkThread::startTimer(std::chrono::milliseconds delay,
                                               std::function<void()> fn) {
  UniqueSource s(
      g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(0, delay.count()))));
  attach(s.get(), context_.get(), std::move(fn));
  return Timer(std::move(s));
}

}  // namespace kelto::rtc
