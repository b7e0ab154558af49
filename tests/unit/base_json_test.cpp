/*
 * Checks both directions of the JSON code: writing compact, escaped text and reading it back under
 * strict rules. Writer appends to a string the caller owns, while encode turns an Object into text
 * with sorted keys. The reader tests go mostly through decodeCmd, which parses a document, pulls
 * typed fields out of it and reports success or failure as a whole. The last tests call parse
 * directly to probe its limits on depth and on the number of values.
 */
#include <gtest/gtest.h>

#include "base/json.h"

namespace kelto::json {
namespace {

TEST(JsonWriter, WritesRecordsInOrderCompactAndEscaped) {
  std::string out;
  Writer w(out);
  // The empty error field leaves no key behind. The raw field is inserted as JSON, not as a quoted
  // string, yet its angle brackets are still escaped. The byte 0xff is not valid UTF-8 and becomes
  // the replacement character.
  w.beginObject()
      .field("type", "resp")
      .field("id", std::int64_t{-7})
      .field("ok", true)
      .fieldOmitEmpty("error", "")
      .rawField("data", R"({"b":"<x>","a":[1,2]})")
      .field("text", "a<b>&c\"\\\n\x01\xff")
      .endObject();
  EXPECT_EQ(out, R"({"type":"resp","id":-7,"ok":true,"data":{"b":"\u003cx\u003e","a":[1,2]},)"
                 R"("text":"a\u003cb\u003e\u0026c\"\\\n\u0001\ufffd"})");
}

TEST(JsonWriter, AdHocObjectsHaveSortedKeys) {
  // Keys sort by byte value, so the capital Z comes before the lower case names.
  Object o{{"os", "darwin"}, {"auto_update", false}, {"Z", 1}, {"capture", true}};
  EXPECT_EQ(encode(o), R"({"Z":1,"auto_update":false,"capture":true,"os":"darwin"})");
  std::string out;
  Writer(out).beginArray().value(o).value(std::uint64_t{18446744073709551615u}).endArray();
  EXPECT_EQ(out,
            R"([{"Z":1,"auto_update":false,"capture":true,"os":"darwin"},18446744073709551615])");
}

// The defaults remain when a key is absent or null; accept is optional so that false stays
// distinct from both.
struct Cmd {
  std::string type;
  std::int64_t id = 0;
  std::uint64_t approval = 0;
  std::optional<bool> accept;
  std::string params;
};

// Field errors are collected by the reader and checked once at the end, so one wrong type discards
// the whole command, including fields already read.
std::optional<Cmd> decodeCmd(std::string_view text) {
  auto doc = parseObject(text);
  if (!doc) return std::nullopt;
  Cmd c;
  ObjectReader r(*doc);
  r.get("type", c.type).get("id", c.id).get("approval_id", c.approval).get("accept", c.accept);
  r.raw("params", c.params);
  if (!r.ok()) return std::nullopt;
  return c;
}

TEST(JsonReader, MatchesKeysWithoutCaseAndIgnoresUnknownOnes) {
  auto c = decodeCmd(R"({"TYPE":"cmd","Id":7,"extra":{"x":[1]},"params": {"b" : 1, "a":"<"}})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->type, "cmd");
  EXPECT_EQ(c->id, 7);
  EXPECT_EQ(c->params, R"({"b":1,"a":"<"})");  // document order kept, compacted
  EXPECT_FALSE(c->accept.has_value());
}

TEST(JsonReader, TypedFieldsAreStrict) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // Integers must be written as integers: 7.0 and 1e2 fail although their values are whole. The
  // bounds are the largest signed and unsigned 64-bit values, each tried with its successor. The
  // explicit length 14 carries the view past the embedded zero byte, so the text after it must be
  // noticed.
  const Case cases[] = {
      {R"({"id":"7"})", false},
      {R"({"id":7.0})", false},
      {R"({"id":1e2})", false},
      {R"({"id":9223372036854775807})", true},
      {R"({"id":9223372036854775808})", false},
      {R"({"approval_id":-1})", false},
      {R"({"approval_id":18446744073709551615})", true},
      {R"({"approval_id":18446744073709551616})", false},
      {R"({"accept":"true"})", false},
      {R"({"type":5})", false},
      {R"({"id":null,"type":null})", true},
      {R"(null)", true},
      {R"([1])", false},
      {R"({"id":1} x)", false},
      {R"({"id":1)", false},
      {std::string_view("{\"id\":1}\0junk", 14), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decodeCmd(c.text).has_value(), c.ok) << c.text;
}

TEST(JsonReader, RequiredBooleanTellsAbsentAndNullFromFalse) {
  EXPECT_FALSE(decodeCmd(R"({"accept":null})")->accept.has_value());
  EXPECT_FALSE(decodeCmd(R"({})")->accept.has_value());
  EXPECT_EQ(decodeCmd(R"({"accept":false})")->accept, false);
}

TEST(JsonReader, RefusesDeepNestingInsteadOfRecursing) {
  std::string deep(100000, '[');
  EXPECT_FALSE(parse(deep));
  // Fifty closed levels must still parse, so the depth limit cannot be set below that.
  std::string ok = std::string(50, '[') + std::string(50, ']');
  EXPECT_TRUE(parse(ok));
}

// A few MiB of tiny values would take a hundred MiB once parsed: a document may hold 2^17.
TEST(JsonReader, RefusesMoreValuesThanAnyMessageHolds) {
  auto arrayOf = [](std::size_t n, std::string_view item) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) {
      if (i) text += ',';
      text += item;
    }
    return text + "]";
  };
  constexpr std::size_t kMax = std::size_t{1} << 17;
  // 65535 inner arrays and 65534 commas make 131069, just under the limit of 131072.
  EXPECT_TRUE(parse(arrayOf(kMax / 2 - 1, "[]")));  // each "[]" and each "," counts
  EXPECT_FALSE(parse(arrayOf(kMax, "[]")));
  // Plain numbers do not count on top of their commas, or these 131071 zeros with 131070 commas
  // would be refused.
  EXPECT_TRUE(parse(arrayOf(kMax - 1, "0")));
  EXPECT_FALSE(parse(arrayOf(kMax + 1, "0")));
  // Separators inside strings are text, not values.
  EXPECT_TRUE(parse("[\"" + std::string(kMax * 2, ',') + "\"]"));
}

}  // namespace
}  // namespace kelto::json
