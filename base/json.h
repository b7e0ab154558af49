// The JSON conventions shared by every protocol of the product.
//
// Writing: compact; record fields in the order the code writes them; objects built from
// key/value tables (nlohmann::json) with keys in ascending byte order; "<", ">" and "&" as
// \u003c, \u003e and \u0026; raw JSON values carried as text and written as they are.
//
// Reading: unknown keys ignored; key names matched without regard to ASCII letter case (the last
// match in the document wins); null leaves a field as it was; a value of the wrong type, a
// fraction or exponent for an integer field, or an integer out of the field's range fails the
// whole decoding.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/utf8.h"

namespace kelto::json {

// A parsed document that keeps the members of each object in document order.
using Doc = nlohmann::ordered_json;
// An ad-hoc object whose keys are written in ascending byte order.
using Object = nlohmann::json;

// Appends `s` as a JSON string literal (invalid UTF-8 becomes U+FFFD).
void appendString(std::string& out, std::string_view s);

// Compact text of a value under the conventions above; empty if it cannot be encoded.
std::string encode(const Doc& value);
std::string encode(const Object& value);

// Escapes "<", ">" and "&" in compact JSON text (they can only occur inside strings).
void appendEscapedRaw(std::string& out, std::string_view json);

// Streaming writer of compact JSON into a string.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);

  Writer& value(std::string_view s);
  Writer& value(const char* s) { return value(std::string_view(s)); }
  Writer& value(const std::string& s) { return value(std::string_view(s)); }
  Writer& value(bool b);
  Writer& value(std::int64_t v);
  Writer& value(std::uint64_t v);
  Writer& value(int v) { return value(static_cast<std::int64_t>(v)); }
  Writer& value(double v);
  Writer& null();
  // A JSON text written as it is (empty text is written as null).
  Writer& raw(std::string_view json);
  Writer& value(const Object& v);
  Writer& value(const Doc& v);

  template <class T>
  Writer& field(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }
  Writer& rawField(std::string_view k, std::string_view json) {
    key(k);
    return raw(json);
  }
  // Leaves the field out when the value is empty.
  Writer& fieldOmitEmpty(std::string_view k, std::string_view v) {
    if (!v.empty()) field(k, v);
    return *this;
  }
  Writer& rawFieldOmitEmpty(std::string_view k, std::string_view json) {
    if (!json.empty()) rawField(k, json);
    return *this;
  }

 private:
  void separate();
  std::string& out_;
  std::vector<bool> first_;  // one entry per open container: no member written yet
  bool afterKey_ = false;
};

// Parses one whole JSON text (surrounding white space allowed, nothing else after it).
std::optional<Doc> parse(std::string_view text);

// Parses the JSON value at the start of `text`; whatever follows it is ignored.
std::optional<Doc> parseFirst(std::string_view text);

// Finds members of an object without regard to ASCII case.
const Doc* findMember(const Doc& object, std::string_view key);

// Decodes the fields of one JSON object with the reading rules above. A document that is null
// decodes to no fields; any other non-object fails.
class ObjectReader {
 public:
  explicit ObjectReader(const Doc& doc);

  ObjectReader& get(std::string_view key, std::string& out);
  ObjectReader& get(std::string_view key, bool& out);
  ObjectReader& get(std::string_view key, std::int64_t& out);
  ObjectReader& get(std::string_view key, std::uint64_t& out);
  ObjectReader& get(std::string_view key, double& out);
  // Set only when the key is present and not null: tells "absent" from false.
  ObjectReader& get(std::string_view key, std::optional<bool>& out);
  ObjectReader& get(std::string_view key, std::vector<std::string>& out);
  // The value's compact JSON text ("null" for null); unchanged when absent.
  ObjectReader& raw(std::string_view key, std::string& out);
  // Calls fn(const Doc&) for each match that is not null; fn returns false to fail.
  template <class F>
  ObjectReader& visit(std::string_view key, F fn) {
    forEach(key, [&](const Doc& v) {
      if (!v.is_null() && !fn(v)) ok_ = false;
    });
    return *this;
  }

  bool ok() const { return ok_; }

 private:
  template <class F>
  void forEach(std::string_view key, F fn) {
    if (doc_ == nullptr) return;
    for (auto it = doc_->begin(); it != doc_->end(); ++it) {
      if (utf8::asciiEqualFold(it.key(), key)) fn(it.value());
    }
  }
  const Doc* doc_ = nullptr;
  bool ok_ = true;
};

// Typed conversions of single values with the reading rules above.
bool toString(const Doc& v, std::string& out);
bool toInt64(const Doc& v, std::int64_t& out);
bool toUint64(const Doc& v, std::uint64_t& out);

// The compact text of a parsed value (raw JSON kept as text).
std::string rawText(const Doc& v);

// Parses `text` and requires an object (or null): the object, or an error.
Result<Doc> parseObject(std::string_view text);

}  // namespace kelto::json
