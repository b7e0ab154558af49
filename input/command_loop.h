// The helper's line protocol: one JSON request per line, one JSON reply per request.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "input/event_poster.h"
#include "input/event_synth.h"

namespace kelto::input {

inline constexpr std::size_t kMaxLineBytes = 131072;
inline constexpr std::size_t kMaxTextUnits = 32768;

// UTF-16 code units of UTF-8 text (invalid bytes become U+FFFD).
void toUtf16(std::string_view utf8, std::u16string& out);

class CommandLoop {
 public:
  explicit CommandLoop(EventPoster& poster) : poster_(poster), synth_(poster) {}

  // Handles one request line (without its terminator); `reply` becomes the reply line without
  // its line feed.
  void handleLine(std::string_view line, std::string& reply);
  // The input has ended: releases every held button and key.
  void endOfInput();

  const EventSynth& synth() const { return synth_; }

 private:
  EventPoster& poster_;
  EventSynth synth_;
  std::u16string text_;
};

// Answers request lines read from `in` on `out` until the input ends (or a reply cannot be
// written), then releases everything. Returns the exit status.
int runCommandLoop(int in, int out, CommandLoop& loop);

}  // namespace kelto::input
