/*
 * Encodes Boost.JSON values into reply text with its own string escaping, and decodes the first
 * JSON value of a request body into a flat record of string and integer fields. encode walks a
 * value recursively and sends every string and object key through escapeString. decodeRecord stops
 * after the first value and reports where it ended, leaving the trailing text to onlyJsonSpace;
 * keys find their field through matchField.
 */
#include "support/json.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>

#include "support/text.hpp"

namespace kestrova::support {
namespace json = boost::json;

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes s quoted. ASCII bytes are copied or escaped one at a time; bytes from 0x80 up are kept
// only as a complete, well-formed UTF-8 sequence.
void escapeString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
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
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Multi-byte: copy a valid sequence, replace each invalid byte.
    std::size_t n = 0;
    std::uint32_t cp = 0;
    auto cont = [&](std::size_t k) {
      return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    };
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]) & 0x3F; };
    // 0xC0 and 0xC1 could only lead overlong two-byte forms, so they fall to replacement.
    if (c >= 0xC2 && c <= 0xDF && cont(1)) {
      n = 2;
      cp = ((c & 0x1F) << 6) | b(1);
    } else if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
      cp = ((c & 0x0F) << 12) | (b(1) << 6) | b(2);
      // Overlong forms below U+0800 and surrogates leave n at 0: ED A0 80 decodes to U+D800 and is
      // replaced.
      if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) n = 3;
    } else if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
      cp = ((c & 0x07) << 18) | (b(1) << 12) | (b(2) << 6) | b(3);
      // F4 can still encode values past U+10FFFF (F4 90 80 80 is U+110000), and values under
      // U+10000 are overlong; both are rejected.
      if (cp >= 0x10000 && cp <= 0x10FFFF) n = 4;
    }
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

void encode(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      out += "null";
      break;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case json::kind::int64:
      out += std::to_string(v.get_int64());
      break;
    case json::kind::uint64:
      out += std::to_string(v.get_uint64());
      break;
    case json::kind::double_:
      out += json::serialize(v);
      break;
    case json::kind::string:
      escapeString(out, v.get_string());
      break;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        encode(out, e);
      }
      out += ']';
      break;
    }
    case json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& m : v.get_object()) {
        if (!first) out += ',';
        first = false;
        escapeString(out, m.key());
        out += ':';
        encode(out, m.value());
      }
      out += '}';
      break;
    }
  }
}

// Case-insensitive key match as JSON decoders of Go-style records do it: ASCII letters
// fold, and the Kelvin sign and long s fold to k and s.
std::string foldKey(std::string_view key) {
  std::string k;
  k.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    // The three-byte sequence becomes k and the two-byte one s, and i skips their remaining bytes.
    if (key.substr(i, 3) == "\xE2\x84\xAA") {
      k += 'k';
      i += 2;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      k += 's';
      i += 1;
    } else {
      k += key[i];
    }
  }
  return asciiLower(k);
}

// An exact name wins before any folding, so key "Name" picks a field "Name" over a field "name";
// null when neither pass matches.
const JsonField* matchField(std::string_view key, std::span<const JsonField> fields) {
  for (const auto& f : fields) {
    if (f.name == key) return &f;
  }
  auto folded = foldKey(key);
  for (const auto& f : fields) {
    if (foldKey(f.name) == folded) return &f;
  }
  return nullptr;
}

// decodeRecord returns on null before calling this, so the default covers only the number kinds.
std::string kindName(json::kind k) {
  switch (k) {
    case json::kind::string:
      return "string";
    case json::kind::bool_:
      return "bool";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
    default:
      return "number";
  }
}

}  // namespace

std::string encodeJSON(const json::value& value) {
  std::string out;
  encode(out, value);
  return out;
}

std::string JsonRecord::string(std::string_view name) const {
  auto it = strings.find(name);
  return it == strings.end() ? std::string() : it->second;
}

std::int64_t JsonRecord::integer(std::string_view name) const {
  auto it = integers.find(name);
  return it == integers.end() ? 0 : it->second;
}

bool onlyJsonSpace(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

Result<DecodedValue> decodeRecord(std::string_view window, std::span<const JsonField> fields,
                                  UnknownKeys unknown) {
  json::stream_parser parser;
  boost::system::error_code ec;
  // write_some stops after the first complete value instead of failing on what follows, and
  // returns how many bytes that took.
  std::size_t used = parser.write_some(window.data(), window.size(), ec);
  // A number ending the window, as in "42", might still go on, so the parser is not done until
  // finish() ends it.
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) {
    if (ec == json::error::incomplete || ec == json::error::syntax) {
      // An empty or all-space window is consumed whole and fails as incomplete or syntax; both get
      // the truncation message, not an offset.
      if (onlyJsonSpace(window.substr(0, used)) && used == window.size()) {
        return fail("unexpected end of JSON input");
      }
    }
    if (ec == json::error::incomplete) return fail("unexpected end of JSON input");
    return fail("invalid JSON at offset " + std::to_string(used) + ": " + ec.message());
  }
  json::value v = parser.release();
  DecodedValue out;
  out.end = used;
  if (v.is_null()) return out;
  if (!v.is_object()) return fail("cannot decode JSON " + kindName(v.kind()) + " into a record");
  for (const auto& m : v.get_object()) {
    const JsonField* f = matchField(m.key(), fields);
    if (f == nullptr) {
      if (unknown == UnknownKeys::ignore) continue;
      return fail("unknown field \"" + std::string(m.key()) + "\"");
    }
    const json::value& mv = m.value();
    if (mv.is_null()) continue;  // null leaves a field as it was
    std::string name(f->name);
    if (f->kind == JsonKind::string) {
      if (!mv.is_string()) {
        return fail("cannot decode JSON " + kindName(mv.kind()) + " into field " + name +
                    " of type string");
      }
      // Two keys matching one field, such as "name" and "NAME", leave the later value.
      out.record.strings[name] = std::string(mv.get_string());
    } else {
      // Only values Boost stores as int64 pass: 1.0 and 1e3 (doubles) and numbers above the int64
      // range are refused, echoing the number.
      if (!mv.is_int64()) {
        std::string what = mv.is_number() ? "number " + json::serialize(mv) : kindName(mv.kind());
        return fail("cannot decode JSON " + what + " into field " + name + " of type integer");
      }
      out.record.integers[name] = mv.get_int64();
    }
  }
  return out;
}

}  // namespace kestrova::support
