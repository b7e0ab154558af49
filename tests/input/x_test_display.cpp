/*
 * Opens a screen-sized window with the keyboard focus, turns the X events that reach it into plain
 * records, and reads typed text and pointer state. open finishes mapping, focus and keyboard
 * loading before it hands out the recorder. waitFor then alternates between draining the
 * connection into the event list and testing the caller's condition on that list. The list keeps
 * growing until clear is called, so a condition also sees earlier events.
 */
#include "x_test_display.h"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

#include <cstdlib>

namespace kelto::input::testing {

std::optional<EventRecorder> EventRecorder::open(const std::string& name) {
  DisplayPtr d(XOpenDisplay(name.c_str()));
  if (!d) return std::nullopt;
  EventRecorder r(std::move(d));
  Display* dpy = r.display_.get();
  const int screen = DefaultScreen(dpy);
  XSetWindowAttributes attrs{};
  // Keeps a window manager from moving, resizing or decorating the window.
  attrs.override_redirect = True;
  // StructureNotifyMask brings the MapNotify that the loop below waits for.
  attrs.event_mask = ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask |
                     PointerMotionMask | StructureNotifyMask;
  r.window_ = XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0,
                            static_cast<unsigned>(DisplayWidth(dpy, screen)),
                            static_cast<unsigned>(DisplayHeight(dpy, screen)), 0, CopyFromParent,
                            InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
  XMapRaised(dpy, r.window_);
  // Wait until the window is mapped before giving it the focus.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    XEvent ev;
    if (XCheckTypedWindowEvent(dpy, r.window_, MapNotify, &ev)) break;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    XFlush(dpy);
    ::poll(&p, 1, 50);
  }
  // Focusing a window that is not viewable is a BadMatch error, hence the wait above.
  XSetInputFocus(dpy, r.window_, RevertToParent, CurrentTime);
  // Xlib loads its keyboard description, and only then asks for notice of changes to it, on
  // the first key lookup. Done while keys are being bound, that leaves a gap in which a new
  // binding is neither loaded nor announced, and its key reads as NoSymbol: load it now.
  int minCode = 0;
  int maxCode = 0;
  XDisplayKeycodes(dpy, &minCode, &maxCode);
  (void)XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(minCode), 0, 0);
  // After the round trip, events caused by the setup have arrived; they are drained and discarded
  // so that the recording starts empty.
  XSync(dpy, False);
  r.drain();
  r.events_.clear();
  return r;
}

void EventRecorder::drain() {
  Display* dpy = display_.get();
  // XPending flushes requests and counts the events without blocking, so XNextEvent has one to
  // return at once.
  while (XPending(dpy) > 0) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    RecordedEvent rec;
    rec.type = ev.type;
    switch (ev.type) {
      case MappingNotify:
        // Handled in queue order, so key events after a binding change are looked up in the new
        // mapping.
        XRefreshKeyboardMapping(&ev.xmapping);
        continue;
      case ButtonPress:
      case ButtonRelease:
        rec.x = ev.xbutton.x_root;
        rec.y = ev.xbutton.y_root;
        rec.button = ev.xbutton.button;
        // X reports the mask as it was just before the event: a press of button 1 does not yet
        // show Button1Mask.
        rec.state = ev.xbutton.state;
        break;
      case MotionNotify:
        rec.x = ev.xmotion.x_root;
        rec.y = ev.xmotion.y_root;
        rec.state = ev.xmotion.state;
        break;
      case KeyPress:
      case KeyRelease: {
        char text[32];
        KeySym sym = NoSymbol;
        // The lookup applies modifiers, so Shift with the a key records XK_A; the text itself is
        // not used.
        XLookupString(&ev.xkey, text, sizeof text, &sym, nullptr);
        rec.keysym = sym;
        rec.state = ev.xkey.state;
        break;
      }
      default:
        continue;
    }
    events_.push_back(rec);
  }
}

bool EventRecorder::waitFor(const std::function<bool(const std::vector<RecordedEvent>&)>& done,
                            std::chrono::milliseconds timeout) {
  Display* dpy = display_.get();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    drain();
    // Tested before the time left, so even a zero time-out checks the condition once.
    if (done(events_)) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left < 100 ? left : 100));
  }
}

std::u32string typedText(const std::vector<RecordedEvent>& events) {
  std::u32string out;
  for (const RecordedEvent& e : events) {
    // Releases are skipped, or a character would appear twice.
    if (e.type != KeyPress) continue;
    const unsigned long s = e.keysym;
    if (s == XK_Return) {
      out += U'\n';
    } else if (s == XK_Tab) {
      out += U'\t';
    } else if ((s >= 0x20 && s <= 0x7E) || (s >= 0xA0 && s <= 0xFF)) {
      // Latin-1 keysyms equal their code points: 0xE9 is U+00E9.
      out += static_cast<char32_t>(s);
    } else if ((s & 0xFF000000UL) == 0x01000000UL) {
      // Unicode keysyms hold the code point in the low 24 bits: 0x010020AC gives U+20AC. Other
      // keysyms, such as Shift, add nothing.
      out += static_cast<char32_t>(s & 0x00FFFFFFUL);
    }
  }
  return out;
}

PointerState queryPointer(Display* display) {
  Window root = 0;
  Window child = 0;
  int wx = 0;
  int wy = 0;
  PointerState p;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &p.x, &p.y, &wx, &wy, &p.mask);
  return p;
}

}  // namespace kelto::input::testing
