// Owners of the GLib handles the stack holds: the main context and loop, sources, and one
// reference on a GObject (the ICE agent, a socket). Each handle is released in one place, by
// its owner's destructor; nothing counts references by hand.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <utility>

namespace kelto::rtc {

struct MainContextUnref {
  void operator()(GMainContext* c) const { g_main_context_unref(c); }
};
struct MainLoopUnref {
  void operator()(GMainLoop* l) const { g_main_loop_unref(l); }
};
// A source is taken off its context (no further dispatch) before our reference goes.
struct SourceDestroy {
  void operator()(GSource* s) const {
    g_source_destroy(s);
    g_source_unref(s);
  }
};
using UniqueMainContext = std::unique_ptr<GMainContext, MainContextUnref>;
using UniqueMainLoop = std::unique_ptr<GMainLoop, MainLoopUnref>;
using UniqueSource = std::unique_ptr<GSource, SourceDestroy>;

// One reference on a GObject: copying takes another, destruction drops it. Converts to the
// plain pointer the C calls take.
template <class T>
class GObjectRef {
 public:
  GObjectRef() = default;
  // Takes over the reference the caller holds (one a "new" or "get" call returned).
  static GObjectRef adopt(T* object) { return GObjectRef(object); }
  // Takes a reference of its own.
  static GObjectRef retain(T* object) {
    return GObjectRef(object != nullptr ? static_cast<T*>(g_object_ref(object)) : nullptr);
  }
  GObjectRef(const GObjectRef& o) : GObjectRef(retain(o.object_)) {}
  GObjectRef(GObjectRef&& o) noexcept : object_(std::exchange(o.object_, nullptr)) {}
  GObjectRef& operator=(GObjectRef o) noexcept {
    std::swap(object_, o.object_);
    return *this;
  }
  ~GObjectRef() { reset(); }

  void reset() {
    if (T* o = std::exchange(object_, nullptr); o != nullptr) g_object_unref(o);
  }
  T* get() const { return object_; }
  operator T*() const { return object_; }  // NOLINT(google-explicit-constructor)

 private:
  explicit GObjectRef(T* object) : object_(object) {}
  T* object_ = nullptr;
};

}  // namespace kelto::rtc
