// A private Xvfb display and a small X client that records the input it receives.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "xvfb_server.h"

namespace kelto::input::testing {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

struct RecordedEvent {
  int type = 0;  // ButtonPress, ButtonRelease, KeyPress, KeyRelease, MotionNotify
  int x = 0;     // root coordinates
  int y = 0;
  unsigned int button = 0;
  unsigned int state = 0;  // modifier and button mask at the time of the event
  unsigned long keysym = 0;
};

// A window covering the whole screen that has the keyboard focus and records what reaches it.
class EventRecorder {
 public:
  static std::optional<EventRecorder> open(const std::string& display);

  // Reads events until `done` holds for the recorded list or `timeout` passes.
  bool waitFor(const std::function<bool(const std::vector<RecordedEvent>&)>& done,
               std::chrono::milliseconds timeout);
  const std::vector<RecordedEvent>& events() const { return events_; }
  void clear() { events_.clear(); }
  Display* display() const { return display_.get(); }

 private:
  explicit EventRecorder(DisplayPtr d) : display_(std::move(d)) {}
  void drain();

  DisplayPtr display_;
  Window window_ = 0;
  std::vector<RecordedEvent> events_;
};

// Where the pointer is on the root window, and the button and modifier mask held now.
struct PointerState {
  int x = 0;
  int y = 0;
  unsigned int mask = 0;
};
PointerState queryPointer(Display* display);

// The code points of the characters in recorded key presses (Latin-1 and Unicode keysyms;
// Return and Tab as "\n" and "\t").
std::u32string typedText(const std::vector<RecordedEvent>& events);

}  // namespace kelto::input::testing
