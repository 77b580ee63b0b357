/*
 * Reads values from a compiled resource table without loading it whole. Table::open walks the
 * top-level chunks through a small Window and keeps the first string pool. Within up to
 * kMaxPackages packages it records each type chunk's offset, size, header size, package id and
 * type id, and reads no entries yet. Table::values then reads, for every type chunk matching an
 * id's package and type, its configuration and the entry for that id, straight from the source.
 * text() picks the default configuration's string, following one reference, and icon() gathers
 * file paths across configurations and returns the sharpest raster image; the source must outlive
 * the Table, which keeps only a pointer to it.
 */
#include "apk/resources.hpp"

#include <algorithm>
#include <set>

#include "apk/bytes.hpp"
#include "apk/window.hpp"
#include "support/text.hpp"

namespace kestrova::apk::res {

namespace {

using bytes::u16;
using bytes::u32;

constexpr std::uint16_t kTableType = 0x0002;
constexpr std::uint16_t kPackageType = 0x0200;
constexpr std::uint16_t kTypeType = 0x0201;
constexpr std::size_t kChunkHeaderSize = 8;
constexpr std::size_t kTableHeaderSize = 12;
// ResTable_type up to its configuration, and the configuration's own size field.
constexpr std::size_t kTypeHeaderSize = 20;
// The longest configuration we read; Android's has grown to 64 bytes over the years.
constexpr std::size_t kMaxConfigSize = 1024;
constexpr std::uint8_t kFlagSparse = 0x01;
constexpr std::uint8_t kFlagOffset16 = 0x02;
constexpr std::uint16_t kEntryComplex = 0x0001;
constexpr std::uint16_t kEntryCompact = 0x0008;
// Marks an absent entry in a 32-bit offset table; a 16-bit table uses 0xffff for the same.
constexpr std::uint32_t kNoEntry = 0xffffffff;
// Chunk headers are read through a window of this size: the small chunks of a small app
// sit several to a block, and the large ones of a large table cost little more than
// their headers.
constexpr std::size_t kWalkBlock = 256;
// An icon whose configurations refer to other resources: at most this many are followed.
constexpr std::size_t kMaxFollowed = 8;

template <class T>
support::Result<T> bad(std::string what) {
  return support::fail("resource table: " + std::move(what));
}

// An empty view counts as all zero.
bool allZero(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

struct ChunkHeader {
  std::uint16_t type;
  std::uint16_t headerSize;
  std::uint32_t size;
};

// The header of the chunk at offset, which must lie whole before end.
support::Result<ChunkHeader> chunkAt(Window& window, std::uint64_t offset, std::uint64_t end) {
  auto h = window.bytes(offset, kChunkHeaderSize);
  if (!h) return std::unexpected(h.error());
  ChunkHeader c{u16(*h, 0), u16(*h, 2), u32(*h, 4)};
  // The header must be at least 8 bytes, the chunk at least as long as its header, and the whole
  // chunk inside end, so a walk that adds size always moves forward by 8 bytes or more and stays
  // inside its parent.
  if (c.headerSize < kChunkHeaderSize || c.size < c.headerSize || !fits(offset, c.size, end)) {
    return bad<ChunkHeader>("chunk at " + std::to_string(offset) + " out of bounds");
  }
  return c;
}

// Where the entry's data lies in a type chunk (from the chunk's start), or nothing.
support::Result<std::optional<std::uint32_t>> entryOffset(const ByteSource& source,
                                                          std::uint64_t chunk,
                                                          const ChunkHeader& header,
                                                          std::uint8_t flags, std::uint32_t count,
                                                          std::uint32_t entry) {
  // The entry index table starts right after the type chunk's header and must end before the chunk
  // does.
  std::uint64_t table = chunk + header.headerSize;
  std::uint64_t end = chunk + header.size;
  auto readField = [&](std::uint64_t at, std::size_t size) -> support::Result<std::uint32_t> {
    if (!fits(at, size, end)) return bad<std::uint32_t>("entry table runs past its chunk");
    char raw[4] = {};
    if (auto r = source.readAt(at, std::span<char>(raw, size)); !r)
      return std::unexpected(r.error());
    // raw is zeroed and 4 bytes long so a 2-byte read can still be viewed as 4 bytes, and only its
    // first two are used then.
    std::string_view v(raw, 4);
    return size == 2 ? u16(v, 0) : u32(v, 0);
  };
  if (flags & kFlagSparse) {
    // Pairs of (entry index, offset / 4), sorted by index.
    std::uint32_t lo = 0, hi = count;
    // Binary search over the sorted pairs; example: the word 0x00030007 gives index 7 from its low
    // half and offset 3 * 4 = 12.
    while (lo < hi) {
      std::uint32_t mid = lo + (hi - lo) / 2;
      auto pair = readField(table + 4 * std::uint64_t(mid), 4);
      if (!pair) return std::unexpected(pair.error());
      std::uint32_t index = *pair & 0xffff;
      if (index == entry) return std::optional<std::uint32_t>((*pair >> 16) * 4);
      if (index < entry) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return std::optional<std::uint32_t>();
  }
  // For a dense table an index at or past count means this configuration has no such entry.
  if (entry >= count) return std::optional<std::uint32_t>();
  if (flags & kFlagOffset16) {
    auto v = readField(table + 2 * std::uint64_t(entry), 2);
    if (!v) return std::unexpected(v.error());
    if (*v == 0xffff) return std::optional<std::uint32_t>();
    // 16-bit offsets store the offset divided by 4, so a stored 5 gives 20.
    return std::optional<std::uint32_t>(*v * 4);
  }
  auto v = readField(table + 4 * std::uint64_t(entry), 4);
  if (!v) return std::unexpected(v.error());
  if (*v == kNoEntry) return std::optional<std::uint32_t>();
  return std::optional<std::uint32_t>(*v);
}

// The density's place in a choice of the sharpest image: the default configuration is
// mdpi; images for any density or none are the last resort.
int densityRank(std::uint16_t density) {
  if (density == kDensityAny) return 0;
  if (density == kDensityNone) return 1;
  if (density == kDensityDefault) return 160;
  return density;
}

bool isRaster(std::string_view path) {
  std::string lower = support::asciiLower(path);
  return lower.ends_with(".png") || lower.ends_with(".webp") || lower.ends_with(".jpg") ||
         lower.ends_with(".jpeg");
}

}  // namespace

support::Result<Table> Table::open(const ByteSource& source) {
  Window window(source, source.size(), kWalkBlock);
  auto head = window.bytes(0, kTableHeaderSize);
  if (!head || u16(*head, 0) != kTableType) return bad<Table>("not a resource table");
  std::uint16_t headerSize = u16(*head, 2);
  std::uint64_t size = u32(*head, 4);
  // The header must be at least 12 bytes and fit inside the declared size, and that size must fit
  // in the source; the walk stays below size.
  if (headerSize < kTableHeaderSize || headerSize > size || size > source.size()) {
    return bad<Table>("header out of bounds");
  }
  Table table;
  table.source_ = &source;
  bool haveStrings = false;
  std::size_t packages = 0;
  std::uint64_t at = headerSize;
  // Beside the packages a table holds one string pool; a few more chunks of kinds we do
  // not know are let through.
  for (std::size_t n = 0; at + kChunkHeaderSize <= size && n < kMaxPackages + 16; ++n) {
    auto chunk = chunkAt(window, at, size);
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->type == kStringPoolType && !haveStrings) {
      auto pool = StringPool::open(source, at);
      if (!pool) return std::unexpected(pool.error());
      table.strings_ = *pool;
      haveStrings = true;
    } else if (chunk->type == kPackageType && packages++ < kMaxPackages) {
      // The package id sits at offset 8, so the header must reach at least 12 bytes.
      if (chunk->headerSize < kTableHeaderSize) return bad<Table>("package header too short");
      auto id = window.bytes(at + 8, 4);
      if (!id) return std::unexpected(id.error());
      std::uint32_t packageId = u32(*id, 0);
      // Package ids are one byte; a table that says otherwise has nothing we could ask for.
      std::uint64_t end = at + chunk->size;
      std::uint64_t inner = at + chunk->headerSize;
      // A package id above 0xff skips all its inner chunks, since the top byte of an id could
      // never equal it.
      while (packageId <= 0xff && inner + kChunkHeaderSize <= end) {
        auto c = chunkAt(window, inner, end);
        if (!c) return std::unexpected(c.error());
        // Type chunks whose header cannot hold the configuration's size field are skipped; once
        // kMaxPackageChunks are recorded, another one makes open fail.
        if (c->type == kTypeType && c->headerSize >= kTypeHeaderSize + 4) {
          if (table.types_.size() == kMaxPackageChunks) return bad<Table>("too many type chunks");
          // The type id is the byte right after the 8-byte chunk header.
          auto typeId = window.bytes(inner + 8, 1);
          if (!typeId) return std::unexpected(typeId.error());
          table.types_.push_back({inner, c->size, c->headerSize,
                                  static_cast<std::uint8_t>(packageId),
                                  static_cast<std::uint8_t>((*typeId)[0])});
        }
        inner += c->size;
      }
    }
    at += chunk->size;
  }
  if (!haveStrings) return bad<Table>("no string pool");
  return table;
}

support::Result<std::vector<Value>> Table::values(std::uint32_t id) const {
  // Example: id 0x7f040012 splits into package 0x7f, type 0x04 and entry 0x0012; type 0 never
  // matches any chunk.
  std::uint32_t packageId = id >> 24;
  std::uint8_t typeId = static_cast<std::uint8_t>((id >> 16) & 0xff);
  std::uint32_t entry = id & 0xffff;
  std::vector<Value> out;
  for (const TypeChunk& t : types_) {
    if (t.packageId != packageId || t.typeId != typeId || typeId == 0) continue;
    char headRaw[kTypeHeaderSize + kMaxConfigSize];
    std::uint64_t chunkEnd = t.offset + t.size;
    // Reads the fixed header and the configuration's size first, checks that size against
    // kMaxConfigSize and the chunk's header, and only then reads the whole configuration into the
    // fixed buffer.
    if (auto r = source_->readAt(t.offset, std::span<char>(headRaw, kTypeHeaderSize + 4)); !r) {
      return std::unexpected(r.error());
    }
    std::uint32_t configSize = u32(std::string_view(headRaw, kTypeHeaderSize + 4), kTypeHeaderSize);
    if (configSize < 4 || configSize > kMaxConfigSize ||
        configSize > t.headerSize - kTypeHeaderSize) {
      return bad<std::vector<Value>>("configuration out of bounds");
    }
    if (auto r = source_->readAt(t.offset, std::span<char>(headRaw, kTypeHeaderSize + configSize));
        !r) {
      return std::unexpected(r.error());
    }
    std::string_view head(headRaw, kTypeHeaderSize + configSize);
    // Flags are at byte 9, the entry count at 12 and the start of the entries at 16, all counted
    // from the chunk's start.
    std::uint8_t flags = std::uint8_t(head[9]);
    std::uint32_t count = u32(head, 12), entriesStart = u32(head, 16);
    std::string_view config = head.substr(kTypeHeaderSize, configSize);
    Value v;
    // A configuration shorter than 16 bytes has no density field and counts as the default
    // density.
    v.density = configSize >= 16 ? u16(config, 14) : kDensityDefault;
    // The configuration is the default when every byte after its size field is zero.
    v.defaultConfig = allZero(config.substr(4));
    // All unset but the density (bytes 14-15) and the platform version (24-27).
    char plain[kMaxConfigSize] = {};
    std::copy(config.begin(), config.end(), plain);
    for (std::size_t i : {14, 15, 24, 25, 26, 27}) plain[i] = 0;
    // plain is zeroed and at least 28 bytes are checked, so the cleared density and version bytes
    // always fall inside the range. Example: a 64-byte configuration with only density 480 set is
    // densityOnly but not defaultConfig.
    v.densityOnly = allZero(std::string_view(plain + 4, std::max<std::size_t>(configSize, 28) - 4));

    ChunkHeader header{kTypeType, t.headerSize, t.size};
    auto offset = entryOffset(*source_, t.offset, header, flags, count, entry);
    if (!offset) return std::unexpected(offset.error());
    // This configuration has no value for the entry, so it adds nothing.
    if (!*offset) continue;
    // The entry lies at the chunk start plus entriesStart plus its offset; its first 8 bytes hold
    // its size, its flags and, for a compact entry, its data.
    std::uint64_t where = t.offset + std::uint64_t(entriesStart) + **offset;
    char raw[8];
    if (!fits(where, sizeof raw, chunkEnd)) return bad<std::vector<Value>>("entry out of bounds");
    if (auto r = source_->readAt(where, raw); !r) return std::unexpected(r.error());
    std::string_view e(raw, sizeof raw);
    std::uint16_t entrySize = u16(e, 0), entryFlags = u16(e, 2);
    if (entryFlags & kEntryCompact) {
      // key, flags with the type in the high byte, data: 8 bytes in all.
      v.type = static_cast<std::uint8_t>(entryFlags >> 8);
      v.data = u32(e, 4);
    } else if (entryFlags & kEntryComplex) {
      // Complex entries hold no single value and are skipped.
      continue;
    } else {
      char value[8];
      // In a plain entry the value follows the entry header at entrySize; byte 3 of the value is
      // its type and bytes 4 to 7 are its data.
      if (entrySize < 8 || !fits(where + entrySize, sizeof value, chunkEnd)) {
        return bad<std::vector<Value>>("entry value out of bounds");
      }
      if (auto r = source_->readAt(where + entrySize, value); !r) return std::unexpected(r.error());
      v.type = static_cast<std::uint8_t>(value[3]);
      v.data = u32(std::string_view(value, sizeof value), 4);
    }
    out.push_back(v);
    // Configurations past kMaxValues are not read.
    if (out.size() == kMaxValues) break;
  }
  return out;
}

support::Result<std::string> Table::string(std::uint32_t index) const { return strings_.at(index); }

support::Result<std::optional<std::string>> Table::text(std::uint32_t id) const {
  using Out = std::optional<std::string>;
  auto pick = [&](std::uint32_t which) -> support::Result<std::optional<Value>> {
    auto all = values(which);
    if (!all) return std::unexpected(all.error());
    if (all->empty()) return std::optional<Value>();
    auto plain =
        std::find_if(all->begin(), all->end(), [](const Value& v) { return v.defaultConfig; });
    // The default configuration's value is preferred; without one, the first in table order is
    // used.
    return std::optional<Value>(plain != all->end() ? *plain : all->front());
  };
  auto v = pick(id);
  if (!v) return std::unexpected(v.error());
  // Only one reference is followed, so a reference to a reference yields no text.
  if (*v && (*v)->type == kTypeReference) v = pick((*v)->data);
  if (!v) return std::unexpected(v.error());
  // A value that is absent or not a string gives no text and no error.
  if (!*v || (*v)->type != kTypeString) return Out();
  auto s = string((*v)->data);
  if (!s) return std::unexpected(s.error());
  return Out(std::move(*s));
}

support::Result<std::optional<IconFile>> Table::icon(std::uint32_t id) const {
  auto direct = values(id);
  if (!direct) return std::unexpected(direct.error());
  std::vector<Value> candidates;
  std::set<std::uint32_t> followed;
  for (const auto& v : *direct) {
    if (v.type == kTypeString) {
      candidates.push_back(v);
    } else if (v.type == kTypeReference && v.data != id && followed.size() < kMaxFollowed &&
               followed.insert(v.data).second) {
      auto referred = values(v.data);
      if (!referred) return std::unexpected(referred.error());
      for (const auto& w : *referred) {
        if (w.type == kTypeString) candidates.push_back(w);
      }
    }
  }
  // Sharpest first; among equals the plain density variant, then table order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Value& a, const Value& b) {
    // Example: densities 640, 480 and none rank 640, 480 and 1, so they sort in that order; the
    // default density ranks as 160 and the any-density value ranks lowest at 0.
    int ra = densityRank(a.density), rb = densityRank(b.density);
    if (ra != rb) return ra > rb;
    // On equal rank a density-only configuration goes first; stable_sort keeps table order among
    // the rest.
    return a.densityOnly && !b.densityOnly;
  });
  for (const auto& c : candidates) {
    auto path = string(c.data);
    if (!path) return std::unexpected(path.error());
    // The first candidate whose path ends in a raster extension, in any letter case, wins; a table
    // that names only other kinds of files yields no icon.
    if (isRaster(*path)) return std::optional<IconFile>(IconFile{std::move(*path), c.density});
  }
  return std::optional<IconFile>();
}

}  // namespace kestrova::apk::res
