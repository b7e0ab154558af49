#include "base/json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/utf8.h"

namespace kelto::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// Nesting deeper than this is refused before parsing, so that no recursive walk over a hostile
// document (writing it back, destroying it) can exhaust the stack.
constexpr int kMaxDepth = 1000;
// Values in one document. A parsed value takes several times its text (a node and its
// container's slot: "[]," is 3 bytes of text and about 50 of memory), so a few MiB of tiny
// values would take a hundred MiB while they are held; the messages this system reads hold
// far fewer.
constexpr std::size_t kMaxValues = std::size_t{1} << 17;

// Refuses, before parsing, a text nested too deeply or holding too many values (counted as
// the containers opened and the separators between members, outside strings).
bool tooComplex(std::string_view text) {
  int depth = 0;
  std::size_t values = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth || ++values > kMaxValues) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == ',') {
      if (++values > kMaxValues) return true;
    }
  }
  return false;
}

template <class J>
std::string encodeValue(const J& value) {
  try {
    // The replace handler substitutes U+FFFD for invalid UTF-8, where the library's default would
    // throw.
    const std::string text = value.dump(-1, ' ', false, J::error_handler_t::replace);
    std::string out;
    out.reserve(text.size());
    appendEscapedRaw(out, text);
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          appendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            appendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const auto [cp, len] = utf8::decode(s.substr(i));
    if (cp == utf8::kInvalid) {
      out += "\\ufffd";
      // Moves on by a single byte, so a valid character right after a bad byte is still read.
      i += 1;
      continue;
    }
    // These two separators are legal in JSON strings but end a line in older JavaScript, so they
    // are written as escapes.
    if (cp == 0x2028 || cp == 0x2029) {
      appendUnicodeEscape(out, cp);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

void appendEscapedRaw(std::string& out, std::string_view json) {
  for (const char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
}

std::string encode(const Doc& value) {
  return encodeValue(value);
}
std::string encode(const Object& value) {
  return encodeValue(value);
}

// Called before every key, value and opening bracket. For {"a":1,"b":2}, the key a finds the entry
// true and writes no comma, its value only clears afterKey_, and the key b finds the entry false
// and writes the comma. At the top level there is no entry and so no comma.
void Writer::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::beginObject() {
  separate();
  out_ += '{';
  // Pushed only after separate(), which has to update the entry of the enclosing container first.
  first_.push_back(true);
  return *this;
}

Writer& Writer::endObject() {
  out_ += '}';
  // There must be an open container here, since pop_back on an empty vector is undefined.
  first_.pop_back();
  return *this;
}

Writer& Writer::beginArray() {
  separate();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

Writer& Writer::endArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view k) {
  separate();
  appendString(out_, k);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

Writer& Writer::value(std::string_view s) {
  separate();
  appendString(out_, s);
  return *this;
}

Writer& Writer::value(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::value(std::int64_t v) {
  separate();
  // The longest 64-bit values take 20 characters, sign included. std::to_chars adds no terminating
  // NUL, hence the append up to r.ptr.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::value(std::uint64_t v) {
  separate();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::value(double v) {
  separate();
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(v)) {
    out_ += "null";
    return *this;
  }
  char buf[32];
  // Gives the shortest text that reads back as the same double, at most 24 characters; 1.0 is
  // written as 1.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}

// The text is not validated, so the caller must pass one complete JSON value or the whole output
// becomes malformed.
Writer& Writer::raw(std::string_view json) {
  separate();
  if (json.empty()) {
    out_ += "null";
  } else {
    appendEscapedRaw(out_, json);
  }
  return *this;
}

Writer& Writer::value(const Object& v) {
  // If encoding fails, encode returns empty text and raw writes null, which keeps the surrounding
  // document well formed.
  return raw(encode(v));
}
Writer& Writer::value(const Doc& v) {
  return raw(encode(v));
}

std::optional<Doc> parse(std::string_view text) {
  // A raw NUL can never be part of JSON text; refuse it rather than stop reading there.
  if (tooComplex(text) || text.find('\0') != std::string_view::npos) return std::nullopt;
  Doc doc = Doc::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

std::optional<Doc> parseFirst(std::string_view text) {
  if (tooComplex(text) || text.find('\0') != std::string_view::npos) return std::nullopt;
  Doc doc;
  nlohmann::detail::json_sax_dom_parser<Doc> sax(doc, /*allow_exceptions=*/false);
  if (!Doc::sax_parse(text.begin(), text.end(), &sax, Doc::input_format_t::json,
                      /*strict=*/false)) {
    return std::nullopt;
  }
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

Result<Doc> parseObject(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return makeError("invalid json");
  if (!doc->is_object() && !doc->is_null()) return makeError("json value is not an object");
  return std::move(*doc);
}

bool toString(const Doc& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get_ref<const std::string&>();
  return true;
}

bool toInt64(const Doc& v, std::int64_t& out) {
  if (v.is_null()) return true;
  // Must come before the signed test, because is_number_integer is also true for unsigned values:
  // 9223372036854775808 would pass it and turn negative on conversion.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return true;
  }
  return false;
}

bool toUint64(const Doc& v, std::uint64_t& out) {
  if (v.is_null()) return true;
  // The parser stores non-negative integers as unsigned, so this one test refuses negative
  // numbers, fractions and exponents.
  if (!v.is_number_unsigned()) return false;
  out = v.get<std::uint64_t>();
  return true;
}

// Unlike encode, leaves "<", ">" and "&" as they are; Writer::raw escapes them if the text is
// written out later.
std::string rawText(const Doc& v) {
  try {
    return v.dump(-1, ' ', false, Doc::error_handler_t::replace);
  } catch (const std::exception&) {
    return {};
  }
}

const Doc* findMember(const Doc& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const Doc* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // No early exit, so a later duplicate replaces an earlier one. The pointer refers into
    // `object` and is valid only while that lives unchanged.
    if (utf8::asciiEqualFold(it.key(), key)) found = &it.value();
  }
  return found;
}

// Keeps a pointer to the document, which must outlive the reader. For null and for other
// non-objects doc_ stays null and the reads do nothing; only ok_ tells the two apart.
ObjectReader::ObjectReader(const Doc& doc) {
  if (doc.is_object()) {
    doc_ = &doc;
  } else if (!doc.is_null()) {
    ok_ = false;
  }
}

ObjectReader& ObjectReader::get(std::string_view key, std::string& out) {
  // The conversion stands before `&& ok_` so that it still runs after an earlier failure, while a
  // later success cannot clear that failure.
  forEach(key, [&](const Doc& v) { ok_ = toString(v, out) && ok_; });
  return *this;
}

ObjectReader& ObjectReader::get(std::string_view key, bool& out) {
  forEach(key, [&](const Doc& v) {
    if (v.is_boolean()) {
      out = v.get<bool>();
    } else if (!v.is_null()) {
      ok_ = false;
    }
  });
  return *this;
}

ObjectReader& ObjectReader::get(std::string_view key, std::optional<bool>& out) {
  forEach(key, [&](const Doc& v) {
    if (v.is_boolean()) {
      out = v.get<bool>();
    } else if (!v.is_null()) {
      ok_ = false;
    }
  });
  return *this;
}

ObjectReader& ObjectReader::get(std::string_view key, std::int64_t& out) {
  forEach(key, [&](const Doc& v) { ok_ = toInt64(v, out) && ok_; });
  return *this;
}

ObjectReader& ObjectReader::get(std::string_view key, std::uint64_t& out) {
  forEach(key, [&](const Doc& v) { ok_ = toUint64(v, out) && ok_; });
  return *this;
}

ObjectReader& ObjectReader::get(std::string_view key, double& out) {
  forEach(key, [&](const Doc& v) {
    // Integers are accepted too, so 3 reads as 3.0.
    if (v.is_number()) {
      out = v.get<double>();
    } else if (!v.is_null()) {
      ok_ = false;
    }
  });
  return *this;
}

ObjectReader& ObjectReader::get(std::string_view key, std::vector<std::string>& out) {
  forEach(key, [&](const Doc& v) {
    if (v.is_null()) return;
    if (!v.is_array()) {
      ok_ = false;
      return;
    }
    // Collected apart from `out`, so an element of the wrong type leaves the caller's list
    // untouched.
    std::vector<std::string> items;
    items.reserve(v.size());
    for (const auto& e : v) {
      std::string s;
      // A null element passes and leaves `s` empty: ["a",null] gives "a" and "".
      if (!toString(e, s)) {
        ok_ = false;
        return;
      }
      items.push_back(std::move(s));
    }
    out = std::move(items);
  });
  return *this;
}

ObjectReader& ObjectReader::raw(std::string_view key, std::string& out) {
  forEach(key, [&](const Doc& v) { out = rawText(v); });
  return *this;
}

}  // namespace kelto::json
