/*
 * Builds the bytes of a resources table for tests: add gathers values by type, configuration and
 * entry, and build lays them out in the chosen entry layout. build interns string values into a
 * global pool, then writes each type as a spec chunk followed by one type chunk per configuration.
 * These chunks go into a package chunk with its type and key pools, and that package goes into the
 * outer table chunk. Chunk framing and pools come from XmlBuilder.
 */
#pragma once

// Writes a small resource table (resources.arsc) in any of the entry layouts Android
// reads: offset tables of 32 or 16 bits, sparse tables, full or compact entries. aapt in
// Debian writes only the first; apps built by newer tools carry the others.

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "apk/xml_builder.hpp"

namespace kestrova::testing {

// kOffsets32 uses 32-bit offsets with 0xffffffff for a missing entry, kOffsets16 uses 16-bit
// offsets in 4-byte units with 0xffff and flag 0x02, kSparse lists (entry, offset/4) pairs for
// present entries only with flag 0x01, and kCompact writes 8-byte entries behind a 32-bit table.
enum class EntryLayout { kOffsets32, kOffsets16, kSparse, kCompact };

// build writes these fields into the 64-byte configuration, the language only when it is exactly
// two letters; add uses the defaulted equality to find a configuration already named.
struct TableConfig {
  std::uint16_t density = 0;
  std::string language;  // two letters or empty
  bool night = false;
  std::uint16_t sdk = 0;
  auto operator<=>(const TableConfig&) const = default;
};

// With type 0x03 the text is interned and its pool index becomes the data; with 0x01 (tableRef)
// the data is the resource id.
struct TableValue {
  std::uint8_t type = 0x03;
  std::uint32_t data = 0;
  std::string text;      // a string's value: its index into the global pool goes in data
  bool complex = false;  // a bag, such as a style
};

inline TableValue tableString(std::string text) { return {0x03, 0, std::move(text)}; }
inline TableValue tableRef(std::uint32_t id) { return {0x01, id, ""}; }

class TableBuilder {
 public:
  // The value of resource 0x7f<type><entry> in one configuration; configurations are
  // written in the order first named.
  TableBuilder& add(std::uint8_t type, std::uint16_t entry, TableConfig config, TableValue value) {
    // Comparing whole configurations keeps one list per type in the order configurations were
    // first named.
    auto& configs = types_[type];
    auto it = std::find_if(configs.begin(), configs.end(),
                           [&](const auto& c) { return c.first == config; });
    if (it == configs.end()) {
      configs.push_back({config, {}});
      it = configs.end() - 1;
    }
    // Adding the same entry again in one configuration replaces its value.
    it->second[entry] = std::move(value);
    return *this;
  }

  std::string build(EntryLayout layout) const {
    using B = XmlBuilder;
    std::vector<std::string> strings;
    // Equal strings share one pool index.
    auto intern = [&](const std::string& s) {
      auto it = std::find(strings.begin(), strings.end(), s);
      if (it != strings.end()) return static_cast<std::uint32_t>(it - strings.begin());
      strings.push_back(s);
      return static_cast<std::uint32_t>(strings.size() - 1);
    };
    std::string chunks;
    std::uint8_t lastType = 0;
    for (const auto& [type, configs] : types_) {
      lastType = type;
      // count is the highest entry plus one over all configurations of the type: drawable entries
      // 2, 4, 5, 6 and 7 give 8.
      std::uint16_t count = 0;
      for (const auto& c : configs) {
        for (const auto& [entry, v] : c.second) count = std::max<std::uint16_t>(count, entry + 1);
      }
      // The type spec: one flags word an entry.
      std::string spec =
          std::string(1, static_cast<char>(type)) + std::string(3, '\0') + B::u32(count);
      // The 16-byte header is the 8-byte chunk header, then the type id, three zero bytes and
      // count; a zero flags word follows for each entry.
      chunks += B::chunk(0x0202, 16, spec, std::string(4 * count, '\0'));
      for (const auto& [config, entries] : configs) {
        std::string table, data;
        for (const auto& [entry, v] : entries) {
          std::uint32_t value = v.type == 0x03 ? intern(v.text) : v.data;
          std::uint32_t offset = static_cast<std::uint32_t>(data.size());
          if (v.complex) {
            // A bag of 16 bytes (size, flag 0x0001, key, parent 0, zero items).
            data += B::u16(16) + B::u16(0x0001) + B::u32(entry) + B::u32(0) + B::u32(0);
          } else if (layout == EntryLayout::kCompact) {
            // Compact: the key in 16 bits, flag 0x0008 with the value type in the high byte, then
            // 32 bits of data.
            data += B::u16(entry) + B::u16(static_cast<std::uint16_t>(0x0008 | v.type << 8)) +
                    B::u32(value);
          } else {
            // Full: an 8-byte entry header with the entry as key, then the 8-byte value (size 8,
            // zero, type, data), 16 bytes in all.
            data += B::u16(8) + B::u16(0) + B::u32(entry) + B::u16(8) + std::string(1, '\0') +
                    std::string(1, static_cast<char>(v.type)) + B::u32(value);
          }
          // Each entry is 8 or 16 bytes, so offset/4 is exact.
          if (layout == EntryLayout::kSparse)
            table += B::u16(entry) + B::u16(static_cast<std::uint16_t>(offset / 4));
          (void)offset;
        }
        std::uint32_t entryCount = count;
        std::uint8_t flags = 0;
        if (layout == EntryLayout::kSparse) {
          entryCount = static_cast<std::uint32_t>(entries.size());
          flags = 0x01;
        } else {
          std::uint32_t offset = 0;
          // This walks entries in ascending order as the data loop did, so the offsets match those
          // written: with entries 0 and 3 out of 4 in full layout the table is 0, 0xffffffff,
          // 0xffffffff, 16.
          for (std::uint16_t e = 0; e < count; ++e) {
            auto it = entries.find(e);
            bool present = it != entries.end();
            if (layout == EntryLayout::kOffsets16) {
              table += B::u16(present ? static_cast<std::uint16_t>(offset / 4) : 0xffff);
              flags = 0x02;
            } else {
              table += B::u32(present ? offset : 0xffffffff);
            }
            if (present)
              offset += it->second.complex ? 16 : (layout == EntryLayout::kCompact ? 8 : 16);
          }
        }
        while (table.size() % 4) table += '\0';
        std::string cfg = B::u32(64) + std::string(60, '\0');
        if (config.language.size() == 2) cfg.replace(8, 2, config.language);
        cfg.replace(14, 2, B::u16(config.density));
        cfg.replace(24, 2, B::u16(config.sdk));
        if (config.night) cfg[29] = 0x20;  // uiMode: night
        // Type id, flags, a reserved 16 bits, the entry count, the entries' start (84 plus the
        // table), then the configuration; 20 + 64 gives the 84-byte header.
        std::string headerRest = std::string(1, static_cast<char>(type)) +
                                 std::string(1, static_cast<char>(flags)) + B::u16(0) +
                                 B::u32(entryCount) +
                                 B::u32(static_cast<std::uint32_t>(20 + 64 + table.size())) + cfg;
        chunks += B::chunk(0x0201, 20 + 64, headerRest, table + data);
      }
    }
    std::vector<std::string> typeNames, keyNames;
    // The name of type t is at index t - 1.
    for (std::uint8_t t = 1; t <= lastType; ++t) typeNames.push_back("type" + std::to_string(t));
    keyNames.push_back("key");
    std::string typePool = B::stringPool(typeNames, true), keyPool = B::stringPool(keyNames, true);
    std::string name(256, '\0');
    // 288 = 8 chunk header + 4 id + 256 name + 20, so the type pool starts right after the header
    // and the key pool follows it.
    std::string packageRest = B::u32(0x7f) + name + B::u32(288) + B::u32(lastType) +
                              B::u32(static_cast<std::uint32_t>(288 + typePool.size())) +
                              B::u32(0) + B::u32(0);
    std::string package = B::chunk(0x0200, 288, packageRest, typePool + keyPool + chunks);
    std::string global = B::stringPool(strings, true);
    // The global pool comes first, 12 bytes in, ahead of the single package.
    return B::chunk(0x0002, 12, B::u32(1), global + package);
  }

 private:
  // The inner map keeps entries ascending, which the offset tables in build rely on.
  std::map<std::uint8_t, std::vector<std::pair<TableConfig, std::map<std::uint16_t, TableValue>>>>
      types_;
};

}  // namespace kestrova::testing
