// One signalling message of the session WebSocket.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelto::core {

struct wsMessage {
  std::string Type;
  std::string Code;
  std::string SDP;
  std::string Candidate;  // raw JSON, empty when absent
  std::string Data;       // raw JSON, empty when absent
  std::string Error;
  std::uint64_t mediaGeneration = 0;  // never serialised
};

// Compact JSON, empty fields left out.
std::string encodeWsMessage(const wsMessage& m);
// A JSON object of the message's shape (or null); anything else fails.
Result<wsMessage> decodeWsMessage(std::string_view text);

}  // namespace kelto::core
