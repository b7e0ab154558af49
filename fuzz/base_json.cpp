// JSON text from any peer: parsing never crashes or recurses without bound, what parses is
// written back in a form that parses to the same document, and the typed readers accept or
// refuse every value without crashing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "fuzz/fuzz_input.h"

namespace {

void readAll(const kelto::json::Doc& doc) {
  std::string s;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::optional<bool> ob;
  std::vector<std::string> list;
  std::string raw;
  kelto::json::ObjectReader r(doc);
  r.get("s", s).get("B", b).get("i", i).get("u", u).get("d", d).get("o", ob).get("l", list);
  r.raw("r", raw).visit("v", [](const kelto::json::Doc& v) { return v.is_object(); });
  (void)r.ok();
  if (doc.is_object() || doc.is_array()) {
    for (const auto& v : doc) {
      (void)kelto::json::toString(v, s);
      (void)kelto::json::toInt64(v, i);
      (void)kelto::json::toUint64(v, u);
      (void)kelto::json::rawText(v);
    }
  }
  if (doc.is_object()) (void)kelto::json::findMember(doc, "Type");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kelto::fuzz::asText(data, size);

  if (auto doc = kelto::json::parse(text)) {
    readAll(*doc);
    const std::string encoded = kelto::json::encode(*doc);
    auto again = kelto::json::parse(encoded);
    if (!again || *again != *doc) std::abort();
    std::string written;
    kelto::json::Writer(written).beginArray().value(*doc).raw(encoded).endArray();
    if (!kelto::json::parse(written)) std::abort();
  }
  if (auto first = kelto::json::parseFirst(text)) readAll(*first);
  (void)kelto::json::parseObject(text);

  // Any bytes become a string literal that parses back.
  std::string literal;
  kelto::json::appendString(literal, text);
  auto str = kelto::json::parse(literal);
  if (!str || !str->is_string()) std::abort();
  return 0;
}
