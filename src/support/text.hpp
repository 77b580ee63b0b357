#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrova::support {

// The one spelling of the ellipsis that ends a shortened text or a step under way.
inline constexpr std::string_view kEllipsis = "…";

// White space as Unicode defines it: ASCII space, tab, LF, VT, FF, CR, U+0085, U+00A0
// and the other space separators (U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000). Bytes that are not valid UTF-8 are never white space.
std::string_view trimSpace(std::string_view text);

// The pieces of text between runs of white space.
std::vector<std::string_view> fields(std::string_view text);

// ASCII lower-casing; enough for the protocol words and hex digests compared here.
std::string asciiLower(std::string_view text);

// Lower-cases letters by Unicode simple case mapping for the scripts adb and the relay
// could print (ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic); other bytes pass through.
std::string unicodeLower(std::string_view text);

bool containsIgnoringCase(std::string_view haystack, std::string_view asciiNeedle);

// ASCII case-insensitive equality, as HTTP compares header names and tokens.
bool equalFold(std::string_view a, std::string_view b);

// Optional white space (space and tab) cut from the front, and space, tab, CR and LF from
// the back, as around an HTTP header value.
std::string_view trimOWS(std::string_view text);

// The value of one hex digit, or -1 for any other character.
int hexValue(char c);

}  // namespace kestrova::support
