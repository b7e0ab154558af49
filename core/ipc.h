// The records of the JSON-lines protocol with the UI shell.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace kelto::core {

// A command line from the UI shell.
struct ipcCmd {
  std::string Type;
  std::int64_t ID = 0;
  std::string Method;
  std::string Params;  // raw JSON, empty when absent
};
Result<ipcCmd> decodeIpcCmd(std::string_view line);

// The answer to a command whose id is not 0.
struct ipcResp {
  std::int64_t ID = 0;
  bool OK = true;
  std::string Error;                // left out when empty
  std::optional<std::string> Data;  // raw JSON; left out when the method returns none
};
std::string encodeIpcResp(const ipcResp& r);

// The host state published as the "state" event.
struct ipcSnapshot {
  int protocol = 1;
  std::string version;
  std::string code;
  std::string status;
  std::string server;
  bool autoApprove = false;
  bool sessionActive = false;
  bool approvalPending = false;
  std::uint64_t approvalID = 0;
  std::string approval;  // raw JSON, left out when empty
  std::string tech;      // raw JSON, left out when empty
  bool elevated = false;
};
void writeSnapshot(json::Writer& w, const ipcSnapshot& s);
std::string encodeSnapshot(const ipcSnapshot& s);

// An event line: {"kind","text","type":"event"}.
std::string encodeEvent(std::string_view kind, std::string_view text);

// The user's answer to an approval request.
struct approvalDecision {
  std::uint64_t ID = 0;
  bool Accept = false;
};

// An event the device agent wants shown to the UI shell.
struct uiEvent {
  std::string kind;
  std::string text;
};

// The UI shell's answer to a platform request.
struct bridgeReply {
  std::uint64_t ID = 0;
  bool OK = false;
  std::string Data;  // raw JSON, empty when absent
  std::string Error;
};
Result<bridgeReply> decodeBridgeReply(std::string_view params);

// The fixed capabilities announced at start-up and returned by "capabilities.get": "os" and the
// permissions the UI shell asks the user for come from this system's `thisHost()`; a permission
// the system does not ask for ("input_permission", "screen_permission" on Linux) is left out.
std::string platformCapabilities();

}  // namespace kelto::core
