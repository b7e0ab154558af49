// Event poster for X11 desktops: XTest for the pointer, buttons, wheel and keys, XRandR for the
// monitor list. Text is typed with the keyboard's own keys where the layout has the character
// (with Shift when needed) and otherwise through a small pool of spare key codes that are bound
// to the characters' keysyms while they are in use and unbound when the poster closes.
#include "base/clock.h"
#include "input/platform_poster.h"

// Xlib defines macros (Status, Bool, None) that clash with our names, so it comes after our own
// headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kelto::input {
namespace {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

struct MonitorsFree {
  void operator()(XRRMonitorInfo* m) const { XRRFreeMonitors(m); }
};
struct XFreeDeleter {
  void operator()(void* p) const { XFree(p); }
};

// X errors caused by our requests (an unbindable keysym, a vanished window) are not fatal to
// the helper: the request is simply without effect.
int ignoreXError(Display* /*display*/, XErrorEvent* /*event*/) {
  return 0;
}

KeySym keysymForVk(std::int64_t vk) {
  if (vk >= 65 && vk <= 90) return XK_a + static_cast<KeySym>(vk - 65);
  if (vk >= 48 && vk <= 57) return XK_0 + static_cast<KeySym>(vk - 48);
  if (vk >= 112 && vk <= 123) return XK_F1 + static_cast<KeySym>(vk - 112);
  switch (vk) {
    case 8:
      return XK_BackSpace;
    case 9:
      return XK_Tab;
    case 13:
      return XK_Return;
    case 16:
      return XK_Shift_L;
    case 17:
      return XK_Control_L;
    case 18:
      return XK_Alt_L;
    case 20:
      return XK_Caps_Lock;
    case 27:
      return XK_Escape;
    case 32:
      return XK_space;
    case 33:
      return XK_Prior;
    case 34:
      return XK_Next;
    case 35:
      return XK_End;
    case 36:
      return XK_Home;
    case 37:
      return XK_Left;
    case 38:
      return XK_Up;
    case 39:
      return XK_Right;
    case 40:
      return XK_Down;
    case 46:
      return XK_Delete;
    case 91:
      return XK_Super_L;
    case 92:
      return XK_Super_R;
    case 186:
      return XK_semicolon;
    case 187:
      return XK_equal;
    case 188:
      return XK_comma;
    case 189:
      return XK_minus;
    case 190:
      return XK_period;
    case 191:
      return XK_slash;
    case 192:
      return XK_grave;
    case 219:
      return XK_bracketleft;
    case 220:
      return XK_backslash;
    case 221:
      return XK_bracketright;
    case 222:
      return XK_apostrophe;
    default:
      return NoSymbol;
  }
}

// The keysym that types code point `cp`, or NoSymbol for control characters that have no key.
KeySym keysymForCodePoint(char32_t cp) {
  if (cp == '\n' || cp == '\r') return XK_Return;
  if (cp == '\t') return XK_Tab;
  if (cp == '\b') return XK_BackSpace;
  if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) return NoSymbol;
  if (cp >= 0xD800 && cp <= 0xDFFF) return NoSymbol;
  if (cp < 0x100) return static_cast<KeySym>(cp);
  return static_cast<KeySym>(0x01000000 | cp);
}

unsigned int xButton(MouseButton b) {
  switch (b) {
    case MouseButton::kRight:
      return 3;
    case MouseButton::kCenter:
      return 2;
    case MouseButton::kLeft:
      break;
  }
  return 1;
}

int toCoordinate(double v) {
  return static_cast<int>(
      std::clamp(v, static_cast<double>(INT_MIN / 2), static_cast<double>(INT_MAX / 2)));
}

class X11Poster final : public EventPoster {
 public:
  explicit X11Poster(DisplayPtr display) : display_(std::move(display)) { findSpareKeycodes(); }

  ~X11Poster() override {
    Display* d = display_.get();
    for (const Spare& s : spares_) {
      if (s.sym == NoSymbol) continue;
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(d, s.code, 2, none, 1);
    }
    XSync(d, False);
  }

  X11Poster(const X11Poster&) = delete;
  X11Poster& operator=(const X11Poster&) = delete;

  bool trusted() override { return true; }

  std::vector<Monitor> monitors() override {
    Display* d = display_.get();
    const Window root = DefaultRootWindow(d);
    std::vector<Monitor> list;
    int eventBase = 0;
    int errorBase = 0;
    if (XRRQueryExtension(d, &eventBase, &errorBase)) {
      int count = 0;
      std::unique_ptr<XRRMonitorInfo, MonitorsFree> info(XRRGetMonitors(d, root, True, &count));
      for (int i = 0; info && i < count; ++i) {
        const XRRMonitorInfo& m = info.get()[i];
        Monitor out;
        const unsigned long id = m.noutput > 0 ? m.outputs[0] : m.name;
        out.id = std::to_string(static_cast<std::uint32_t>(id));
        out.x = m.x;
        out.y = m.y;
        out.w = m.width;
        out.h = m.height;
        out.primary = m.primary != 0;
        list.push_back(std::move(out));
      }
    }
    if (list.empty()) {
      // Without RandR the root window is the one monitor.
      Monitor out;
      out.id = std::to_string(static_cast<std::uint32_t>(root));
      out.w = DisplayWidth(d, DefaultScreen(d));
      out.h = DisplayHeight(d, DefaultScreen(d));
      out.primary = true;
      list.push_back(std::move(out));
    }
    if (std::none_of(list.begin(), list.end(), [](const Monitor& m) { return m.primary; })) {
      list.front().primary = true;
    }
    return list;
  }

  Point pointerLocation() override {
    Display* d = display_.get();
    Window rootReturn = 0;
    Window child = 0;
    int rootX = 0;
    int rootY = 0;
    int winX = 0;
    int winY = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(d, DefaultRootWindow(d), &rootReturn, &child, &rootX, &rootY, &winX, &winY,
                       &mask)) {
      return {};
    }
    return Point{static_cast<double>(rootX), static_cast<double>(rootY)};
  }

  void postMouse(MouseEventType type, Point at, MouseButton button, EventFlags /*flags*/) override {
    // Modifier state on X comes from the modifier keys pressed through postKey.
    Display* d = display_.get();
    XTestFakeMotionEvent(d, -1, toCoordinate(at.x), toCoordinate(at.y), CurrentTime);
    switch (type) {
      case MouseEventType::kLeftDown:
      case MouseEventType::kRightDown:
      case MouseEventType::kOtherDown:
        XTestFakeButtonEvent(d, xButton(button), True, CurrentTime);
        break;
      case MouseEventType::kLeftUp:
      case MouseEventType::kRightUp:
      case MouseEventType::kOtherUp:
        XTestFakeButtonEvent(d, xButton(button), False, CurrentTime);
        break;
      case MouseEventType::kMoved:
      case MouseEventType::kLeftDragged:
      case MouseEventType::kRightDragged:
      case MouseEventType::kOtherDragged:
        break;
    }
    XFlush(d);
  }

  void postScroll(std::int32_t wheel1, std::int32_t wheel2, EventFlags /*flags*/) override {
    clickWheel(wheel1 > 0 ? 4 : 5, wheel1 < 0 ? -wheel1 : wheel1);
    clickWheel(wheel2 > 0 ? 6 : 7, wheel2 < 0 ? -wheel2 : wheel2);
    XFlush(display_.get());
  }

  void postKey(Key key, bool down, std::optional<EventFlags> /*flags*/) override {
    const KeySym sym = keysymForVk(key.vk);
    if (sym == NoSymbol) return;
    const KeyCode code = keycodeFor(sym, /*preferExisting=*/true);
    if (code == 0) return;
    if (down) {
      held_.insert(code);
    } else {
      held_.erase(code);
    }
    XTestFakeKeyEvent(display_.get(), code, down ? True : False, CurrentTime);
    XFlush(display_.get());
  }

  void postText(std::u16string_view piece) override {
    for (const char16_t unit : piece) {
      char32_t cp = unit;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        highSurrogate_ = unit;
        continue;
      }
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        if (highSurrogate_ == 0) continue;
        cp = 0x10000 + ((static_cast<char32_t>(highSurrogate_) - 0xD800) << 10) + (unit - 0xDC00);
      }
      highSurrogate_ = 0;
      const bool crlf = cp == '\n' && lastCodePoint_ == '\r';
      lastCodePoint_ = cp;
      if (crlf) continue;
      typeKeysym(keysymForCodePoint(cp));
    }
    XFlush(display_.get());
  }

  void endCommand() override { XSync(display_.get(), False); }

 private:
  // How long clients get to read a spare key code's binding before it is changed.
  static constexpr Duration kRebindGuard = std::chrono::milliseconds(100);

  struct Spare {
    KeyCode code = 0;
    KeySym sym = NoSymbol;
    std::uint64_t lastUse = 0;
    TimePoint usedAt;
  };

  void clickWheel(unsigned int button, std::int32_t clicks) {
    for (std::int32_t i = 0; i < clicks; ++i) {
      XTestFakeButtonEvent(display_.get(), button, True, CurrentTime);
      XTestFakeButtonEvent(display_.get(), button, False, CurrentTime);
    }
  }

  void typeKeysym(KeySym sym) {
    if (sym == NoSymbol) return;
    Display* d = display_.get();
    const bool shiftHeld = isHeld(XK_Shift_L) || isHeld(XK_Shift_R);
    // The layout's own key when the character is on its first level (and Shift is not held)
    // or on its second level.
    const KeyCode own = XKeysymToKeycode(d, sym);
    if (own != 0 && !isSpare(own)) {
      if (XkbKeycodeToKeysym(d, own, 0, 0) == sym && !shiftHeld) return tap(own);
      if (XkbKeycodeToKeysym(d, own, 0, 1) == sym) {
        const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
        if (shiftHeld || shift == 0) return tap(own);
        XTestFakeKeyEvent(d, shift, True, CurrentTime);
        tap(own);
        XTestFakeKeyEvent(d, shift, False, CurrentTime);
        return;
      }
    }
    // Otherwise a spare key code bound to the keysym on both levels, so that a held Shift
    // cannot change what is typed.
    const KeyCode code = keycodeFor(sym, /*preferExisting=*/false);
    if (code != 0) tap(code);
  }

  void tap(KeyCode code) {
    XTestFakeKeyEvent(display_.get(), code, True, CurrentTime);
    XTestFakeKeyEvent(display_.get(), code, False, CurrentTime);
  }

  bool isHeld(KeySym sym) {
    const KeyCode code = XKeysymToKeycode(display_.get(), sym);
    return code != 0 && held_.contains(code);
  }

  bool isSpare(KeyCode code) const {
    return std::any_of(spares_.begin(), spares_.end(),
                       [code](const Spare& s) { return s.code == code; });
  }

  KeyCode keycodeFor(KeySym sym, bool preferExisting) {
    Display* d = display_.get();
    ++useClock_;
    for (Spare& s : spares_) {
      if (s.sym == sym) {
        s.lastUse = useClock_;
        s.usedAt = clock_.now();
        return s.code;
      }
    }
    if (preferExisting || spares_.empty()) {
      const KeyCode existing = XKeysymToKeycode(d, sym);
      if (existing != 0 || spares_.empty()) return existing;
    }
    // Rebind the least recently used spare that is not held down.
    Spare* victim = nullptr;
    for (Spare& s : spares_) {
      if (held_.contains(s.code)) continue;
      if (victim == nullptr || s.lastUse < victim->lastUse) victim = &s;
    }
    if (victim == nullptr) return 0;
    if (victim->sym != NoSymbol) {
      // Clients look a key code up when they handle its event: give them time to handle the
      // last use of the old binding before it changes.
      XSync(d, False);
      const TimePoint until = victim->usedAt + kRebindGuard;
      while (clock_.now() < until)
        clock_.waitUntil(waker_, until);
    }
    KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(d, victim->code, 2, syms, 1);
    victim->sym = sym;
    victim->lastUse = useClock_;
    victim->usedAt = clock_.now();
    return victim->code;
  }

  void findSpareKeycodes() {
    Display* d = display_.get();
    int minCode = 0;
    int maxCode = 0;
    XDisplayKeycodes(d, &minCode, &maxCode);
    int perCode = 0;
    std::unique_ptr<KeySym, XFreeDeleter> map(
        XGetKeyboardMapping(d, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode));
    if (!map) return;
    // The lowest key code is left alone: some keyboard setups treat it specially.
    for (int code = minCode + 1; code <= maxCode; ++code) {
      const KeySym* syms = map.get() + static_cast<std::ptrdiff_t>(code - minCode) * perCode;
      if (std::all_of(syms, syms + perCode, [](KeySym s) { return s == NoSymbol; })) {
        spares_.push_back(Spare{static_cast<KeyCode>(code), NoSymbol, 0, TimePoint{}});
      }
    }
  }

  DisplayPtr display_;
  Clock& clock_ = systemClock();
  Waker waker_;
  std::vector<Spare> spares_;
  std::set<KeyCode> held_;
  std::uint64_t useClock_ = 0;
  char16_t highSurrogate_ = 0;
  char32_t lastCodePoint_ = 0;
};

}  // namespace

Result<std::unique_ptr<EventPoster>> openPlatformPoster() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') {
    return makeError("no X display: DISPLAY is not set");
  }
  DisplayPtr display(XOpenDisplay(name));
  if (!display) return makeError(std::string("cannot open X display \"") + name + "\"");
  XSetErrorHandler(ignoreXError);
  int eventBase = 0;
  int errorBase = 0;
  int major = 0;
  int minor = 0;
  if (!XTestQueryExtension(display.get(), &eventBase, &errorBase, &major, &minor)) {
    return makeError(std::string("X display \"") + name + "\" has no XTEST extension");
  }
  // Keep posting while another client holds a server grab.
  XTestGrabControl(display.get(), True);
  return std::unique_ptr<EventPoster>(std::make_unique<X11Poster>(std::move(display)));
}

}  // namespace kelto::input
