/*
 * Builds the clipboard operations as closures over one UI link and one context. The four reading
 * operations each send a fresh "clipboard.read", have the reply checked and decoded, and keep a
 * single field of it. The two writing ones send "clipboard.write" and pass on only success or the
 * error. Nothing is cached, so two calls in a row may describe different clipboards.
 */
#include "core/clipboard_ops.h"

#include <limits>
#include <utility>

#include "base/json.h"
#include "core/ui_link.h"

namespace kelto::core {

Result<clipboardSnapshot> decodeClipboardSnapshot(std::string_view data) {
  auto doc = json::parse(data);
  if (!doc || !doc->is_object()) return makeError("invalid clipboard contents");
  clipboardSnapshot s;
  std::uint64_t revision = 0;
  json::ObjectReader r(*doc);
  r.get("revision", revision).get("text", s.Text).get("files", s.Files);
  // The revision is read as 64 bits and checked before narrowing: 4294967296 would otherwise
  // become 0, the value ops.revision gives for a clipboard it cannot read.
  if (!r.ok() || revision > std::numeric_limits<std::uint32_t>::max())
    return makeError("invalid clipboard contents");
  s.Revision = static_cast<std::uint32_t>(revision);
  return s;
}

clipboardOperations clipboardOps(uiLink& ui, Context ctx) {
  // The link is held by reference and must outlive the returned operations, while the context is
  // copied into each closure.
  auto read = [&ui, ctx]() -> Result<clipboardSnapshot> {
    auto data = ui.platform(ctx, "clipboard.read", json::Object::object());
    if (!data.ok()) return data.error();
    return decodeClipboardSnapshot(*data);
  };
  clipboardOperations ops;
  ops.revision = [read]() -> std::uint32_t {
    auto s = read();
    return s.ok() ? s->Revision : 0;
  };
  ops.hasFiles = [read] {
    auto s = read();
    return s.ok() && !s->Files.empty();
  };
  ops.getText = [read]() -> Result<std::string> {
    auto s = read();
    if (!s.ok()) return s.error();
    return std::move(s->Text);
  };
  ops.getFiles = [read]() -> Result<std::vector<std::string>> {
    auto s = read();
    if (!s.ok()) return s.error();
    return std::move(s->Files);
  };
  ops.setText = [&ui, ctx](const std::string& text) -> Status {
    auto r = ui.platform(ctx, "clipboard.write", json::Object{{"text", text}});
    if (!r.ok()) return r.error();
    return {};
  };
  ops.setFiles = [&ui, ctx](const std::vector<std::string>& paths) -> Status {
    auto r = ui.platform(ctx, "clipboard.write", json::Object{{"files", paths}});
    if (!r.ok()) return r.error();
    return {};
  };
  return ops;
}

}  // namespace kelto::core
