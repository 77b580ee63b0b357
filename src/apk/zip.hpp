#pragma once

// Reading a ZIP archive (an APK is one) through its central directory. Every offset and
// size the file states is checked against the file and against the others before use,
// and nothing is allocated by a figure from the file beyond the fixed caps below.
// Entries are stored or deflated; encrypted ones are listed but never read.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apk/source.hpp"
#include "support/error.hpp"
#include "support/io.hpp"

namespace kestrova::apk::zip {

// At most this many entries: the count a ZIP without its 64-bit extension can hold, and
// far above any app (Android's framework itself has under 8,000).
inline constexpr std::size_t kMaxEntries = 65536;
// The longest entry name: a full path on any file system fits.
inline constexpr std::size_t kMaxNameLength = 4096;
// The largest central directory: the entry cap at about a hundred bytes an entry. What we
// keep of it (names and the entry table) stays below this too.
inline constexpr std::uint64_t kMaxCentralDirectorySize = 8u << 20;

inline constexpr std::uint16_t kStored = 0;
inline constexpr std::uint16_t kDeflated = 8;

struct Entry {
  // Points into the archive's own copy of the names: valid while the archive lives.
  std::string_view name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t uncompressedSize = 0;
  std::uint64_t localHeaderOffset = 0;
  // The end of the space this entry may use: the next entry's local header, or the
  // central directory. Its data must end there.
  std::uint64_t spaceEnd = 0;

  // General purpose bit 0: the data is encrypted, and we never read it.
  bool encrypted() const { return (flags & 0x0001) != 0; }
};

class Archive {
 public:
  // Reads and checks the central directory. The source must outlive the archive.
  static support::Result<Archive> open(const ByteSource& source);

  Archive(Archive&&) noexcept = default;
  Archive& operator=(Archive&&) noexcept = default;
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // In central directory order.
  const std::vector<Entry>& entries() const { return entries_; }
  // The entry of that exact name, or nullptr.
  const Entry* find(std::string_view name) const;
  const ByteSource& source() const { return *source_; }
  std::uint64_t centralDirectoryOffset() const { return centralDirectoryOffset_; }

  // Where the entry's data starts: read from its local header, whose own name and extra
  // field lengths may differ from the central directory's.
  support::Result<std::uint64_t> dataOffset(const Entry& entry) const;
  // The whole uncompressed entry, when it is at most cap bytes; its size and CRC-32
  // checked.
  support::Result<std::string> read(const Entry& entry, std::size_t cap) const;
  // Streams the uncompressed entry: stored data straight from the source, deflated data
  // inflated on the way through a fixed buffer. The end of the stream (a read of 0) comes
  // only once the size and CRC-32 proved right; the reader fails instead otherwise. The
  // archive's source must outlive the reader.
  support::Result<std::unique_ptr<support::Reader>> openReader(const Entry& entry) const;

 private:
  Archive() = default;
  const ByteSource* source_ = nullptr;
  std::uint64_t centralDirectoryOffset_ = 0;
  // The names, one after another; a vector keeps its storage when the archive moves.
  std::vector<char> names_;
  std::vector<Entry> entries_;
  // Entry indices in name order, for find().
  std::vector<std::uint32_t> byName_;
};

// What a local file header says of its entry, for a file whose central directory is not
// there yet (a download under way).
struct LocalHeader {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t uncompressedSize = 0;
  // From the start of the bytes handed in.
  std::uint64_t dataOffset = 0;

  bool encrypted() const { return (flags & 0x0001) != 0; }
  // General purpose bit 3: CRC-32 and sizes follow the data (the header holds zeros).
  bool sizesFollowData() const { return (flags & 0x0008) != 0; }
};

// Reads the local file header at the start of bytes (names up to kMaxNameLength).
support::Result<LocalHeader> parseLocalHeader(std::string_view bytes);

// Reads one entry whose data lies whole inside bytes, as the local header at its start
// describes it, when it is at most cap bytes uncompressed. Sizes and CRC-32 that follow
// the data (bit 3) are read from the data descriptor after a deflated stream.
support::Result<std::string> readLocalEntry(std::string_view bytes, const LocalHeader& header,
                                            std::size_t cap);

}  // namespace kestrova::apk::zip
