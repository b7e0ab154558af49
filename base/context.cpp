#include "base/context.h"

namespace kelto {

Context Context::root() {
  return Context(std::make_shared<State>());
}

Context Context::child() const {
  auto state = std::make_shared<State>();
  // The link holds only the child's stop source, never the child itself, so a parent that
  // outlives its children keeps nothing of them once they are gone.
  state->parentLink = std::make_unique<std::stop_callback<std::function<void()>>>(
      token(), [source = state->source]() mutable { source.request_stop(); });
  return Context(std::move(state));
}

}  // namespace kelto
