// Event poster for macOS: CoreGraphics events posted at the HID event tap, the display list from
// CoreGraphics, and the accessibility permission from the accessibility services.
#include <ApplicationServices/ApplicationServices.h>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "input/platform_poster.h"

namespace kelto::input {
namespace {

// CFRelease must not be given null; unique_ptr skips its deleter for a null pointer, so a failed
// creation needs no check here.
struct CFReleaser {
  void operator()(CFTypeRef ref) const { CFRelease(ref); }
};
using EventRef = std::unique_ptr<std::remove_pointer_t<CGEventRef>, CFReleaser>;

// Without flags the event keeps those CoreGraphics gave it at creation; an empty flag set would
// instead clear them. The event must not be null.
void post(const EventRef& event, std::optional<EventFlags> flags) {
  if (flags) CGEventSetFlags(event.get(), static_cast<CGEventFlags>(*flags));
  CGEventPost(kCGHIDEventTap, event.get());
}

class MacPoster final : public EventPoster {
 public:
  // Asks the system on each call and shows no permission prompt.
  bool trusted() override { return AXIsProcessTrusted(); }

  std::vector<Monitor> monitors() override {
    CGDirectDisplayID ids[32];
    std::uint32_t count = 0;
    std::vector<Monitor> list;
    // A failed query gives an empty list, the same as no active displays.
    if (CGGetActiveDisplayList(32, ids, &count) != kCGErrorSuccess) return list;
    const CGDirectDisplayID main = CGMainDisplayID();
    for (std::uint32_t i = 0; i < count && i < 32; ++i) {
      const CGRect bounds = CGDisplayBounds(ids[i]);
      Monitor m;
      m.id = std::to_string(ids[i]);
      // Bounds are in global display coordinates, so a display left of or above the main one has a
      // negative origin. The casts drop fractions toward zero.
      m.x = static_cast<std::int64_t>(bounds.origin.x);
      m.y = static_cast<std::int64_t>(bounds.origin.y);
      m.w = static_cast<std::int64_t>(CGRectGetWidth(bounds));
      m.h = static_cast<std::int64_t>(CGRectGetHeight(bounds));
      m.primary = ids[i] == main;
      list.push_back(std::move(m));
    }
    return list;
  }

  Point pointerLocation() override {
    // A newly created event carries the current pointer position, so no event has to be posted or
    // awaited.
    const EventRef event(CGEventCreate(nullptr));
    if (!event) return {};
    const CGPoint p = CGEventGetLocation(event.get());
    return Point{p.x, p.y};
  }

  void postMouse(MouseEventType type, Point at, MouseButton button, EventFlags flags) override {
    // The casts need MouseEventType and MouseButton to have the same numeric values as the
    // CoreGraphics enums.
    const EventRef event(CGEventCreateMouseEvent(nullptr, static_cast<CGEventType>(type),
                                                 CGPointMake(at.x, at.y),
                                                 static_cast<CGMouseButton>(button)));
    if (event) post(event, flags);
  }

  void postScroll(std::int32_t wheel1, std::int32_t wheel2, EventFlags flags) override {
    // The 2 is the number of wheels passed: wheel1 scrolls vertically, wheel2 horizontally, both
    // in lines.
    const EventRef event(
        CGEventCreateScrollWheelEvent2(nullptr, kCGScrollEventUnitLine, 2, wheel1, wheel2, 0));
    if (event) post(event, flags);
  }

  void postKey(Key key, bool down, std::optional<EventFlags> flags) override {
    const EventRef event(
        CGEventCreateKeyboardEvent(nullptr, static_cast<CGKeyCode>(key.code), down));
    if (event) post(event, flags);
  }

  // The press and the release both carry the whole piece. Key code 0 is only a carrier, as the
  // attached string replaces the character it would type. If one event cannot be created, the
  // other is still posted.
  void postText(std::u16string_view piece) override {
    for (const bool down : {true, false}) {
      const EventRef event(CGEventCreateKeyboardEvent(nullptr, 0, down));
      if (!event) continue;
      CGEventKeyboardSetUnicodeString(event.get(), static_cast<UniCharCount>(piece.size()),
                                      reinterpret_cast<const UniChar*>(piece.data()));
      post(event, std::nullopt);
    }
  }
};

}  // namespace

// Never returns an error here: the poster opens even without the accessibility permission, which
// trusted() reports separately.
Result<std::unique_ptr<EventPoster>> openPlatformPoster() {
  return std::unique_ptr<EventPoster>(std::make_unique<MacPoster>());
}

}  // namespace kelto::input
