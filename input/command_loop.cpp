#include "input/command_loop.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/context.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/line_reader.h"
#include "base/utf8.h"

namespace kelto::input {
namespace {

constexpr std::size_t kInitialLineBuffer = 4096;

void writeReply(std::string& out, bool ok, std::string_view error,
                const std::vector<Monitor>* monitors = nullptr) {
  out.clear();
  json::Writer w(out);
  w.beginObject().field("ok", ok).key("data");
  if (monitors == nullptr) {
    w.beginObject().endObject();
  } else {
    w.beginArray();
    for (const Monitor& m : *monitors) {
      w.beginObject()
          .field("id", m.id)
          .field("index", m.index)
          .field("name", m.name)
          .field("x", m.x)
          .field("y", m.y)
          .field("w", m.w)
          .field("h", m.h)
          .field("primary", m.primary)
          .endObject();
    }
    w.endArray();
  }
  w.field("error", error).endObject();
}

// A member read as an integer; missing, null or not an integer gives the default.
std::int64_t intOr(const json::Doc& doc, std::string_view key, std::int64_t def) {
  const json::Doc* v = json::findMember(doc, key);
  if (v == nullptr || !v->is_number_integer()) return def;
  std::int64_t out = def;
  return json::toInt64(*v, out) ? out : def;
}

// A member read as a string; missing or not a string gives the default.
std::string_view stringOr(const json::Doc& doc, std::string_view key, std::string_view def) {
  const json::Doc* v = json::findMember(doc, key);
  if (v == nullptr || !v->is_string()) return def;
  return v->get_ref<const std::string&>();
}

}  // namespace

void toUtf16(std::string_view utf8, std::u16string& out) {
  out.clear();
  while (!utf8.empty()) {
    auto [cp, len] = utf8::decode(utf8);
    if (cp == utf8::kInvalid) cp = 0xFFFD;
    utf8.remove_prefix(len);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
}

void CommandLoop::handleLine(std::string_view line, std::string& reply) {
  if (line.size() > kMaxLineBytes) return writeReply(reply, false, "invalid_command");
  // The JSON parser takes a NUL byte for the end of the text; no valid request contains one.
  if (line.find('\0') != std::string_view::npos) {
    return writeReply(reply, false, "invalid_command");
  }
  const auto doc = json::parse(line);
  if (!doc || !doc->is_object() || doc->empty()) {
    return writeReply(reply, false, "invalid_command");
  }
  const json::Doc* typeValue = json::findMember(*doc, "type");
  if (typeValue == nullptr || !typeValue->is_string()) {
    return writeReply(reply, false, "invalid_command");
  }
  const std::string& type = typeValue->get_ref<const std::string&>();

  if (type == "monitors") {
    std::vector<Monitor> list = poster_.monitors();
    for (std::size_t i = 0; i < list.size(); ++i) {
      list[i].index = static_cast<std::int64_t>(i);
      list[i].name = "Monitor " + std::to_string(i + 1);
    }
    return writeReply(reply, true, "", &list);
  }

  if (!poster_.trusted()) return writeReply(reply, false, "accessibility_permission_required");

  const std::string_view event = stringOr(*doc, "event", "move");
  if (type == "mouse") {
    if (event == "wheel") {
      synth_.wheel(intOr(*doc, "dx", 0), intOr(*doc, "dy", 0));
    } else {
      const Point at{static_cast<double>(intOr(*doc, "x", 0)),
                     static_cast<double>(intOr(*doc, "y", 0))};
      synth_.mouse(event, intOr(*doc, "button", 1), at);
    }
  } else if (type == "key") {
    synth_.key(event, intOr(*doc, "vk", 0));
  } else if (type == "text") {
    toUtf16(stringOr(*doc, "text", ""), text_);
    if (text_.size() > kMaxTextUnits) return writeReply(reply, false, "text_too_large");
    synth_.text(text_);
  } else if (type == "release") {
    synth_.releaseAll();
  } else {
    return writeReply(reply, false, "unknown_command");
  }
  poster_.endCommand();
  writeReply(reply, true, "");
}

void CommandLoop::endOfInput() {
  synth_.releaseAll();
  poster_.endCommand();
}

int runCommandLoop(int in, int out, CommandLoop& loop) {
  // A longer line is cut one byte past the limit, which handleLine refuses, and reading goes on.
  LineReader reader(in, kInitialLineBuffer, kMaxLineBytes, LongLines::kCut);
  const Context ctx = Context::root();
  std::string reply;
  for (;;) {
    const auto line = reader.next(ctx);
    // A read error ends the requests as the end of the input does.
    if (!line) {
      std::fprintf(stderr, "kelto-input: reading requests: %s\n", line.error().message.c_str());
      break;
    }
    if (!*line) break;
    loop.handleLine(**line, reply);
    reply.push_back('\n');
    // A reply that cannot be written means the other side has gone: stop as at end of input.
    if (!writeAll(out, reply)) break;
  }
  loop.endOfInput();
  return 0;
}

}  // namespace kelto::input
