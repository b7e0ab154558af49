// Turns the helper's input commands into events: held buttons and keys, drags, modifier flags,
// wheel clamping, text in pieces, and releasing everything at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

#include "input/event_poster.h"

namespace kelto::input {

// Key code of the viewer's virtual-key code `vk`, or nothing when the key is not supported.
std::optional<std::uint16_t> keyCodeFor(std::int64_t vk);
// Number of entries of the key table.
std::size_t keyTableSize();

// Mouse button of a request's "button" value: 3 right, 2 centre, anything else left.
MouseButton buttonFor(std::int64_t b);

// Longest piece of text posted at once, in UTF-16 code units.
inline constexpr std::size_t kTextPieceUnits = 20;

class EventSynth {
 public:
  explicit EventSynth(EventPoster& poster) : poster_(poster) {}

  // "down", "up", or anything else for a move (a drag while a button is held).
  void mouse(std::string_view event, std::int64_t button, Point at);
  // Scrolls by the viewer's deltas, each limited to -20..20 lines.
  void wheel(std::int64_t dx, std::int64_t dy);
  // "up" releases; anything else presses. Keys without a table entry are ignored.
  void key(std::string_view event, std::int64_t vk);
  // Types UTF-16 text in pieces of kTextPieceUnits code units.
  void text(std::u16string_view text);
  // Releases every held button and key.
  void releaseAll();

  EventFlags flags() const;
  const std::set<std::int64_t>& heldButtons() const { return buttons_; }
  const std::set<std::int64_t>& heldKeys() const { return keys_; }

 private:
  EventPoster& poster_;
  std::set<std::int64_t> buttons_;
  std::set<std::int64_t> keys_;
};

}  // namespace kelto::input
