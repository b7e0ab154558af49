// The user's clipboard, reached only through the UI shell: six operations, each one platform
// request made with the caller's context (so it is abandoned when that context ends).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace kelto::core {

class uiLink;

struct clipboardOperations {
  // The clipboard's current revision; 0 when it cannot be read.
  std::function<std::uint32_t()> revision;
  // Whether the clipboard holds at least one file; false when it cannot be read.
  std::function<bool()> hasFiles;
  std::function<Result<std::string>()> getText;
  std::function<Result<std::vector<std::string>>()> getFiles;
  std::function<Status(const std::string&)> setText;
  std::function<Status(const std::vector<std::string>&)> setFiles;
};

// The clipboard as the UI shell reports it in reply to "clipboard.read".
struct clipboardSnapshot {
  std::uint32_t Revision = 0;
  std::string Text;
  std::vector<std::string> Files;
};

Result<clipboardSnapshot> decodeClipboardSnapshot(std::string_view data);

clipboardOperations clipboardOps(uiLink& ui, Context ctx);

}  // namespace kelto::core
