// The small interface through which the input helper posts events to the desktop. One
// implementation per platform, plus a recording one for tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::input {

// Mouse event kinds, numbered as the desktop event services of the main platform number them.
enum class MouseEventType : std::uint32_t {
  kLeftDown = 1,
  kLeftUp = 2,
  kRightDown = 3,
  kRightUp = 4,
  kMoved = 5,
  kLeftDragged = 6,
  kRightDragged = 7,
  kOtherDown = 25,
  kOtherUp = 26,
  kOtherDragged = 27,
};

enum class MouseButton : std::uint32_t { kLeft = 0, kRight = 1, kCenter = 2 };

// Modifier flags carried by mouse, wheel and key events.
using EventFlags = std::uint64_t;
inline constexpr EventFlags kFlagShift = 0x20000;
inline constexpr EventFlags kFlagControl = 0x40000;
inline constexpr EventFlags kFlagAlternate = 0x80000;
inline constexpr EventFlags kFlagCommand = 0x100000;

// A point in the global display space, in points.
struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

// One active display.
struct Monitor {
  std::string id;
  std::int64_t index = 0;
  std::string name;
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t w = 0;
  std::int64_t h = 0;
  bool primary = false;
  bool operator==(const Monitor&) const = default;
};

// A key of the key table: the viewer's virtual-key code and the platform-neutral key code the
// table maps it to (a backend may use either).
struct Key {
  std::int64_t vk = 0;
  std::uint16_t code = 0;
  bool operator==(const Key&) const = default;
};

class EventPoster {
 public:
  virtual ~EventPoster() = default;

  // Whether the process may post input events now (asked before every input command).
  virtual bool trusted() = 0;
  // The active displays, in the system's order; empty when there is none.
  virtual std::vector<Monitor> monitors() = 0;
  // The current pointer position; (0, 0) when it cannot be read.
  virtual Point pointerLocation() = 0;

  virtual void postMouse(MouseEventType type, Point at, MouseButton button, EventFlags flags) = 0;
  // Line-unit scroll: wheel1 vertical, wheel2 horizontal (positive: up / left).
  virtual void postScroll(std::int32_t wheel1, std::int32_t wheel2, EventFlags flags) = 0;
  // A key press or release; flags absent leaves the event's own flags untouched.
  virtual void postKey(Key key, bool down, std::optional<EventFlags> flags) = 0;
  // Types one piece of text (a key-down and a key-up carrying the piece), flags untouched.
  virtual void postText(std::u16string_view piece) = 0;

  // Called after every command, once its events are posted.
  virtual void endCommand() {}
};

}  // namespace kelto::input
