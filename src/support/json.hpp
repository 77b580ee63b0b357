#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace kestrova::support {

// Encodes one JSON text the way replies reach the page: members in insertion order,
// "<", ">", "&", U+2028 and U+2029 escaped, other non-ASCII as UTF-8, and each byte that
// is not part of valid UTF-8 as \ufffd.
std::string encodeJSON(const boost::json::value& value);

enum class JsonKind { string, integer };

struct JsonField {
  std::string_view name;
  JsonKind kind;
};

// The members of a decoded request record, under their field names. Members that were
// absent or JSON null are not present; string() and integer() then give "" and 0.
struct JsonRecord {
  std::map<std::string, std::string, std::less<>> strings;
  std::map<std::string, std::int64_t, std::less<>> integers;

  std::string string(std::string_view name) const;
  std::int64_t integer(std::string_view name) const;
};

struct DecodedValue {
  JsonRecord record;
  std::size_t end = 0;  // offset just after the first value
};

enum class UnknownKeys { refuse, ignore };

// Decodes the first JSON value at the start of `window` into a record of the given
// fields. Keys match field names without regard to letter case (an exact match wins);
// JSON null as the whole value is an empty record. What follows the first value is not
// looked at: callers check it with onlyJsonSpace().
Result<DecodedValue> decodeRecord(std::string_view window, std::span<const JsonField> fields,
                                  UnknownKeys unknown);

// True when nothing but JSON white space (space, tab, CR, LF) is in text.
bool onlyJsonSpace(std::string_view text);

}  // namespace kestrova::support
