// Cancellation contexts: a tree (root → session → capture / control channel). Cancelling a
// context cancels all of its descendants; every task, timer wait and network call takes one.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>

namespace kelto {

class Context {
 public:
  // A new root context, cancelled only by cancel().
  static Context root();

  // A child that is cancelled with this context, or on its own.
  Context child() const;

  void cancel() const { state_->source.request_stop(); }
  bool cancelled() const { return state_->source.stop_requested(); }
  std::stop_token token() const { return state_->source.get_token(); }

 private:
  struct State {
    std::stop_source source;
    std::unique_ptr<std::stop_callback<std::function<void()>>> parentLink;
  };
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Runs a function when a context is cancelled (at once if it already is), for as long as this
// object lives. The function runs on the cancelling thread and must not block.
class OnCancel {
 public:
  OnCancel(const Context& ctx, std::function<void()> fn) : cb_(ctx.token(), std::move(fn)) {}

 private:
  std::stop_callback<std::function<void()>> cb_;
};

}  // namespace kelto
