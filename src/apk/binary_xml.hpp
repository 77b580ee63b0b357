#pragma once

// Android's compiled XML (the AndroidManifest.xml inside an APK): a chunk with a string
// pool, a resource map that gives attribute names their resource ids, and a run of
// namespace and element chunks. walkXml hands each element to a visitor in document
// order; nothing of the document is kept beyond the element being visited.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "apk/string_pool.hpp"
#include "support/error.hpp"

namespace kestrova::apk::xml {

// "No string" in a string reference.
inline constexpr std::uint32_t kNoString = 0xffffffff;
// Elements nested deeper than this make the document unreadable; a manifest needs five.
inline constexpr std::size_t kMaxDepth = 256;

// Res_value data types that manifests use.
inline constexpr std::uint8_t kTypeNull = 0x00;
inline constexpr std::uint8_t kTypeReference = 0x01;
inline constexpr std::uint8_t kTypeString = 0x03;
inline constexpr std::uint8_t kTypeDynamicReference = 0x07;
inline constexpr std::uint8_t kTypeIntDec = 0x10;
inline constexpr std::uint8_t kTypeIntHex = 0x11;
inline constexpr std::uint8_t kTypeIntBoolean = 0x12;

struct Attribute {
  std::uint32_t ns = kNoString;    // string index of the namespace URI
  std::uint32_t name = kNoString;  // string index of the local name
  // The attribute's resource id from the resource map (android:versionCode is
  // 0x0101021b), 0 when the map has none for its name.
  std::uint32_t resourceId = 0;
  std::uint32_t rawValue = kNoString;  // string index of the text as written, if kept
  std::uint8_t type = kTypeNull;
  std::uint32_t data = 0;
};

struct Element {
  std::uint32_t ns = kNoString;
  std::uint32_t name = kNoString;
  std::span<const Attribute> attributes;
  // 1 for the root element.
  std::size_t depth = 0;
};

class Visitor {
 public:
  virtual ~Visitor() = default;
  // strings resolves the indices of the element and its attributes.
  virtual support::Status startElement(const Element& element, const StringPool& strings) = 0;
  virtual support::Status endElement(std::size_t depth) = 0;
};

// Walks the document's elements. A chunk that does not lie inside its parent, an element
// before the string pool, nesting past kMaxDepth or an end without a start is an error;
// so is any error the visitor returns, which ends the walk.
support::Status walkXml(std::string_view document, Visitor& visitor);

}  // namespace kestrova::apk::xml
