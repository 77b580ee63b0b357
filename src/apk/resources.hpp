#pragma once

// The compiled resource table (resources.arsc), read as far as an app's label and icon
// need: the value a resource id has in each configuration, and single strings of the
// global string pool. Everything is read by position, a chunk header or an entry at a
// time, so the cost follows what is looked up rather than the table's size (Android's
// framework table has 31.8 MB).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apk/source.hpp"
#include "apk/string_pool.hpp"
#include "support/error.hpp"

namespace kestrova::apk::res {

// At most this many packages in a table (package ids are one byte).
inline constexpr std::size_t kMaxPackages = 256;
// At most this many chunks in all packages together; Android's framework has about
// 3,900 in its one package.
inline constexpr std::size_t kMaxPackageChunks = 65536;
// At most this many configurations of one resource are considered.
inline constexpr std::size_t kMaxValues = 4096;

// Screen densities (ResTable_config::density).
inline constexpr std::uint16_t kDensityDefault = 0;
inline constexpr std::uint16_t kDensityAny = 0xfffe;
inline constexpr std::uint16_t kDensityNone = 0xffff;

// Res_value data types.
inline constexpr std::uint8_t kTypeReference = 0x01;
inline constexpr std::uint8_t kTypeString = 0x03;

// One configuration's simple value of a resource.
struct Value {
  std::uint16_t density = kDensityDefault;
  // Every field of the configuration is unset: the default configuration.
  bool defaultConfig = false;
  // Unset but for the density and platform version: a plain density variant
  // (drawable-xxhdpi-v4), not one for a locale, night mode or screen size.
  bool densityOnly = false;
  std::uint8_t type = 0;
  std::uint32_t data = 0;
};

// A raster image file of the icon, and the density of its configuration.
struct IconFile {
  std::string path;
  std::uint16_t density = kDensityDefault;
};

class Table {
 public:
  // Reads the table's header, finds its string pool and notes where each package's type
  // chunks lie (one walk over the chunk headers, kept as a small index: at most
  // kMaxPackageChunks entries of 16 bytes). The source must outlive the table.
  static support::Result<Table> open(const ByteSource& source);

  // The simple values of resource id in every configuration that has one, in table
  // order (at most kMaxValues). Bags (styles, arrays) are left out.
  support::Result<std::vector<Value>> values(std::uint32_t id) const;
  // A string of the table's global string pool.
  support::Result<std::string> string(std::uint32_t index) const;

  // The text of a string resource: the default configuration's value, else the first
  // configuration's. A value that is a reference is followed once.
  support::Result<std::optional<std::string>> text(std::uint32_t id) const;
  // The raster (PNG, WebP or JPEG) file of the highest density among the configurations
  // of a drawable or mipmap resource; XML drawables (adaptive icons) are not rasters. A
  // value that is a reference is followed once.
  support::Result<std::optional<IconFile>> icon(std::uint32_t id) const;

 private:
  // A ResTable_type chunk: one type's entries in one configuration.
  struct TypeChunk {
    std::uint64_t offset;
    std::uint32_t size;
    std::uint16_t headerSize;
    std::uint8_t packageId;
    std::uint8_t typeId;
  };
  const ByteSource* source_ = nullptr;
  StringPool strings_;
  std::vector<TypeChunk> types_;
};

}  // namespace kestrova::apk::res
