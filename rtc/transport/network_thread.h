// The thread every protocol layer of the stack runs on: a GLib main context with its loop on a
// thread the stack owns. libnice dispatches on it, DTLS and SCTP run their timers on it, and
// every call into OpenSSL and usrsctp for a connection happens on it, so the layers need no
// locks of their own. Other threads hand work over with post() or invoke().
//
// One thread serves every peer connection of the process. It starts with the first
// acquire() and stops (joined) when the last holder lets go; when that holder lets go on the
// thread itself, the thread waits, idle, to be stopped by the next acquire() or at exit.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "rtc/transport/glib_handles.h"

namespace kelto::rtc {

class NetworkThread {
  // Lets acquire() construct one while nothing else can.
  struct Private {
    explicit Private() = default;
  };

 public:
  static std::shared_ptr<NetworkThread> acquire();
  explicit NetworkThread(Private);
  ~NetworkThread();
  NetworkThread(const NetworkThread&) = delete;
  NetworkThread& operator=(const NetworkThread&) = delete;

  GMainContext* context() const { return context_.get(); }
  bool isCurrent() const { return std::this_thread::get_id() == id_; }

  // Runs fn on the thread later. Never blocks.
  void post(std::function<void()> fn);

  // Runs fn on the thread and waits for its result; runs it at once when called on the thread.
  template <class F>
  auto invoke(F&& fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (isCurrent()) return fn();
    std::packaged_task<R()> task(std::ref(fn));
    auto result = task.get_future();
    post([&task] { task(); });
    return result.get();
  }

  // A one-shot timer on the thread; destroying the handle (on the thread) cancels it.
  class Timer {
   public:
    Timer() = default;
    void cancel() { source_.reset(); }
    bool armed() const { return source_ != nullptr; }

   private:
    friend class NetworkThread;
    explicit Timer(UniqueSource s) : source_(std::move(s)) {}
    UniqueSource source_;
  };
  Timer startTimer(std::chrono::milliseconds delay, std::function<void()> fn);

 private:
  // Runs the queued work (on the thread). The queue is ours, under a std::mutex, and one source
  // made at start is woken for it (g_source_set_ready_time) rather than a source made per
  // hand-over: no allocation per item, and nothing that GLib frees on its thread after another
  // thread made it, which race checkers cannot see ordered.
  static int drain(GSource* source, GSourceFunc, void* self);
  void runQueued();

  UniqueMainContext context_;
  UniqueMainLoop loop_;
  UniqueSource wake_;  // destroyed before the loop and the context it is attached to
  std::thread thread_;
  std::thread::id id_;
  std::mutex queueMu_;
  std::deque<std::function<void()>> queue_;  // guarded by queueMu_
  bool drainScheduled_ = false;              // guarded by queueMu_
};

}  // namespace kelto::rtc
