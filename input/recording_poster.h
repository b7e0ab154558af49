// An event poster that records what it is asked to post, for tests and benchmarks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "input/event_poster.h"

namespace kelto::input {

// The defaulted comparison covers every field, so a test can compare a whole record with an
// expected one.
struct MouseRecord {
  MouseEventType type;
  Point at;
  MouseButton button;
  EventFlags flags;
  bool operator==(const MouseRecord&) const = default;
};
struct ScrollRecord {
  std::int32_t wheel1;
  std::int32_t wheel2;
  EventFlags flags;
  bool operator==(const ScrollRecord&) const = default;
};
struct KeyRecord {
  Key key;
  bool down;
  // Empty when the caller passed no flags, which compares unequal to a present but zero value.
  std::optional<EventFlags> flags;
  bool operator==(const KeyRecord&) const = default;
};
struct TextRecord {
  // An owned copy, since the view passed to postText may not outlive the call.
  std::u16string piece;
  bool operator==(const TextRecord&) const = default;
};

using Record = std::variant<MouseRecord, ScrollRecord, KeyRecord, TextRecord>;

// Events of all kinds go into one vector, so their order across mouse, wheel, keys and text is
// kept. The query methods return the public fields, which a test sets beforehand.
class RecordingPoster final : public EventPoster {
 public:
  bool trusted() override { return isTrusted; }
  std::vector<Monitor> monitors() override { return displays; }
  Point pointerLocation() override { return pointer; }
  void postMouse(MouseEventType type, Point at, MouseButton button, EventFlags flags) override {
    records.emplace_back(MouseRecord{type, at, button, flags});
  }
  void postScroll(std::int32_t wheel1, std::int32_t wheel2, EventFlags flags) override {
    records.emplace_back(ScrollRecord{wheel1, wheel2, flags});
  }
  void postKey(Key key, bool down, std::optional<EventFlags> flags) override {
    records.emplace_back(KeyRecord{key, down, flags});
  }
  void postText(std::u16string_view piece) override {
    records.emplace_back(TextRecord{std::u16string(piece)});
  }
  // Only counts, so command ends leave no mark between records.
  void endCommand() override { ++commands; }

  bool isTrusted = true;
  std::vector<Monitor> displays;
  Point pointer;
  std::vector<Record> records;
  int commands = 0;
};

}  // namespace kelto::input
