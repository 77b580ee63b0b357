/*
 * Walks an Android compiled XML buffer chunk by chunk, checking each chunk header against the
 * remaining bytes before reading it. Only the first string pool and the first resource map are
 * kept. Each start-element chunk is decoded into attributes and handed to the visitor together
 * with that pool. Each end-element chunk reports its depth before the depth is lowered. The
 * attribute vector is reused for every element, so the span a visitor receives holds only for the
 * length of its call.
 */
#include "apk/binary_xml.hpp"

#include <vector>

#include "apk/bytes.hpp"

namespace kestrova::apk::xml {

namespace {

using bytes::u16;
using bytes::u32;

constexpr std::uint16_t kXmlType = 0x0003;
constexpr std::uint16_t kStartElementType = 0x0102;
constexpr std::uint16_t kEndElementType = 0x0103;
constexpr std::uint16_t kResourceMapType = 0x0180;
constexpr std::size_t kChunkHeaderSize = 8;
// A node's header: the chunk header, a line number and a comment reference.
constexpr std::size_t kNodeHeaderSize = 16;
constexpr std::size_t kAttributeExtensionSize = 20;
constexpr std::size_t kAttributeSize = 20;

support::Status bad(std::string what) { return support::fail("compiled XML: " + std::move(what)); }

}  // namespace

support::Status walkXml(std::string_view document, Visitor& visitor) {
  if (document.size() < kChunkHeaderSize || u16(document, 0) != kXmlType) {
    return bad("not a compiled XML document");
  }
  std::size_t headerSize = u16(document, 2);
  std::uint32_t size = u32(document, 4);
  if (headerSize < kChunkHeaderSize || headerSize > size || size > document.size()) {
    return bad("document header out of bounds");
  }
  // Bytes past the declared document size are ignored from here on.
  document = document.substr(0, size);
  MemorySource source(document);

  StringPool strings;
  bool haveStrings = false;
  std::string_view resourceMap;
  std::size_t depth = 0;
  std::vector<Attribute> attributes;

  std::size_t at = headerSize;
  // A tail shorter than one chunk header ends the walk without error.
  while (document.size() - at >= kChunkHeaderSize) {
    std::uint16_t type = u16(document, at);
    std::size_t chunkHeaderSize = u16(document, at + 2);
    std::uint32_t chunkSize = u32(document, at + 4);
    // As Android's own parser: headers and chunks are whole, 4-byte aligned and inside
    // the document.
    if (chunkHeaderSize < kChunkHeaderSize || chunkSize < chunkHeaderSize ||
        chunkSize > document.size() - at || ((chunkHeaderSize | chunkSize) & 3) != 0) {
      return bad("chunk at " + std::to_string(at) + " out of bounds");
    }
    std::string_view chunk = document.substr(at, chunkSize);

    // A second string pool fails this test and is skipped like an unknown chunk.
    if (type == kStringPoolType && !haveStrings) {
      auto pool = StringPool::open(source, at);
      if (!pool) return std::unexpected(pool.error());
      strings = *pool;
      haveStrings = true;
    } else if (type == kResourceMapType && resourceMap.empty()) {
      resourceMap = chunk.substr(chunkHeaderSize);
    } else if (type == kStartElementType) {
      if (!haveStrings) return bad("element before the string pool");
      if (chunkHeaderSize < kNodeHeaderSize ||
          chunkSize - chunkHeaderSize < kAttributeExtensionSize) {
        return bad("element chunk too short");
      }
      std::string_view ext = chunk.substr(chunkHeaderSize);
      // Offsets are relative to the extension: namespace at 0, name at 4, then the attribute
      // start, stride and count.
      std::size_t attributeStart = u16(ext, 8), attributeSize = u16(ext, 10),
                  attributeCount = u16(ext, 12);
      // Dividing avoids overflow in count times stride. For example, a 60-byte extension with
      // start 20 and stride 20 allows at most 2 attributes, so a count of 3 is refused.
      if (attributeCount > 0 && (attributeSize < kAttributeSize || attributeStart > ext.size() ||
                                 attributeCount > (ext.size() - attributeStart) / attributeSize)) {
        return bad("element attributes out of bounds");
      }
      if (++depth > kMaxDepth) return bad("elements nested too deeply");
      attributes.clear();
      for (std::size_t i = 0; i < attributeCount; ++i) {
        std::string_view a = ext.substr(attributeStart + i * attributeSize, kAttributeSize);
        Attribute attr;
        attr.ns = u32(a, 0);
        attr.name = u32(a, 4);
        attr.rawValue = u32(a, 8);
        // Bytes 12 to 15 are the value header, and its last byte is the data type.
        attr.type = static_cast<std::uint8_t>(a[15]);
        attr.data = u32(a, 16);
        // The map is an array of u32 indexed by name. A 16-byte map covers names 0 to 3, so name 4
        // keeps resourceId 0.
        if (attr.name < resourceMap.size() / 4) attr.resourceId = u32(resourceMap, 4 * attr.name);
        attributes.push_back(attr);
      }
      Element element{u32(ext, 0), u32(ext, 4), attributes, depth};
      if (auto r = visitor.startElement(element, strings); !r) return r;
    } else if (type == kEndElementType) {
      if (depth == 0) return bad("element ends that never started");
      // The visitor sees the closing element's own depth, 1 for the root, because the decrement
      // comes after.
      if (auto r = visitor.endElement(depth); !r) return r;
      --depth;
    }
    // Namespaces, text and chunks of kinds we do not know carry nothing we need.
    at += chunkSize;
  }
  return {};
}

}  // namespace kestrova::apk::xml
