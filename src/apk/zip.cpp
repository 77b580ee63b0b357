/*
 * Reads ZIP archives such as APKs and bundles from a byte source and checks each number before
 * using it. Archive::open finds the end record and its ZIP64 form, then walks the central
 * directory through a Window. It checks that every entry's bytes end before the next local header
 * and that no name repeats. dataOffset confirms an entry against its local header. openReader
 * builds an EntryReader that inflates or copies the data and checks the declared size and CRC-32,
 * and read gathers the data under a cap. parseLocalHeader and readLocalEntry handle an entry at
 * the start of raw bytes, including one whose sizes follow its data.
 */
#include "apk/zip.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <optional>
#include <utility>

#include "apk/bytes.hpp"
#include "apk/window.hpp"

namespace kestrova::apk::zip {

namespace {

using bytes::u16;
using bytes::u32;
using bytes::u64;

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kDataDescriptorSignature = 0x08074b50;
// Fixed lengths of the local header, central header, end record, ZIP64 end record and ZIP64
// locator, not counting any name, extra field or comment that follows them.
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kZip64LocatorSize = 20;
// Header ID of the ZIP64 extended information block inside an extra field.
constexpr std::uint16_t kZip64ExtraId = 0x0001;
// The end record sits within the last 64 KiB (its comment's largest length) + 22 bytes.
constexpr std::size_t kEndSearch = 0xffff + kEndSize;
// Each read of the central directory takes this much at a time.
constexpr std::size_t kDirectoryBlock = 64 * 1024;
// The compressed bytes a streaming reader holds at once.
constexpr std::size_t kInflateBuffer = 64 * 1024;

support::Status fail(std::string text) { return support::fail("zip: " + std::move(text)); }

// The same message as fail, typed for functions that return a value.
template <class T>
support::Result<T> failWith(std::string text) {
  return support::fail("zip: " + std::move(text));
}

// The 64-bit values a ZIP64 extra field holds: each only when its 32-bit field in the
// header is all ones, in this order.
struct Zip64Values {
  std::uint64_t uncompressedSize;
  std::uint64_t compressedSize;
  std::uint64_t localHeaderOffset;
};

// Walks the extra field as id/length blocks until it finds the ZIP64 one, then reads 8-byte values
// for the saturated fields in Zip64Values order. Values it does not read keep the 32-bit numbers
// the caller stored in v. If only the offset is saturated, the block's first eight bytes are the
// offset. When nothing is saturated, the extra field is not looked at.
support::Status applyZip64Extra(std::string_view extra, bool inLocalHeader, Zip64Values& v,
                                bool needUncompressed, bool needCompressed, bool needOffset) {
  if (!needUncompressed && !needCompressed && !needOffset) return {};
  std::size_t at = 0;
  // at only grows by lengths already checked against the remaining size, so extra.size() - at
  // cannot wrap. A trailing fragment shorter than four bytes ends the walk.
  while (extra.size() - at >= 4) {
    std::uint16_t id = u16(extra, at);
    std::uint16_t length = u16(extra, at + 2);
    at += 4;
    if (length > extra.size() - at) return fail("extra field runs past its end");
    if (id == kZip64ExtraId) {
      std::string_view field = extra.substr(at, length);
      std::size_t pos = 0;
      auto take = [&](std::uint64_t& out) -> bool {
        if (field.size() - pos < 8) return false;
        out = u64(field, pos);
        pos += 8;
        return true;
      };
      // A local header's field holds both sizes whenever it is there.
      if ((needUncompressed || inLocalHeader) && !take(v.uncompressedSize))
        return fail("ZIP64 extra field too short");
      if ((needCompressed || inLocalHeader) && !take(v.compressedSize))
        return fail("ZIP64 extra field too short");
      if (needOffset && !take(v.localHeaderOffset)) return fail("ZIP64 extra field too short");
      return {};
    }
    at += length;
  }
  // Reached when a field is saturated but the walk found no ZIP64 block.
  return fail("a field says ZIP64 but no ZIP64 extra field is there");
}

struct EndOfDirectory {
  std::uint64_t entries = 0;
  std::uint64_t directoryOffset = 0;
  std::uint64_t directorySize = 0;
  // The central directory must end here: the ZIP64 end record or the end record.
  std::uint64_t directoryLimit = 0;
};

// Reads the tail of the file once, at most 65557 bytes, and takes every end-record and locator
// field from that one buffer. Only the ZIP64 end record needs a second read.
support::Result<EndOfDirectory> readEnd(const ByteSource& source) {
  std::uint64_t size = source.size();
  if (size < kEndSize) return failWith<EndOfDirectory>("too short for an archive");
  std::size_t tailSize = static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndSearch));
  std::string tail(tailSize, '\0');
  if (auto r = source.readAt(size - tailSize, tail); !r) return std::unexpected(r.error());

  // The last signature whose comment fits in what follows it.
  std::optional<std::size_t> found;
  // Scans backward from the last position where a 22-byte record fits, so the match nearest the
  // end wins. A match counts only if its comment length fits in the bytes after it: a record 30
  // bytes from the end allows a comment of up to 8 bytes.
  for (std::size_t i = tailSize - kEndSize + 1; i-- > 0;) {
    if (u32(tail, i) == kEndSignature && u16(tail, i + 20) <= tailSize - i - kEndSize) {
      found = i;
      break;
    }
  }
  if (!found) return failWith<EndOfDirectory>("no end of central directory record");
  std::string_view end = std::string_view(tail).substr(*found, kEndSize);
  std::uint64_t endOffset = size - tailSize + *found;

  std::uint16_t disk = u16(end, 4), directoryDisk = u16(end, 6);
  std::uint16_t entriesHere = u16(end, 8), entries = u16(end, 10);
  std::uint32_t directorySize = u32(end, 12), directoryOffset = u32(end, 16);
  bool saysZip64 =
      entries == 0xffff || directorySize == 0xffffffff || directoryOffset == 0xffffffff;

  EndOfDirectory out{entries, directoryOffset, directorySize, endOffset};
  // The locator must sit directly before the end record. Both bounds make sure its 20 bytes exist
  // in the file and in the tail before they are read.
  bool hasLocator = endOffset >= kZip64LocatorSize && *found >= kZip64LocatorSize &&
                    u32(tail, *found - kZip64LocatorSize) == kZip64LocatorSignature;
  if (hasLocator) {
    std::string_view locator =
        std::string_view(tail).substr(*found - kZip64LocatorSize, kZip64LocatorSize);
    std::uint64_t recordOffset = u64(locator, 8);
    std::uint64_t locatorOffset = endOffset - kZip64LocatorSize;
    // Offset 4 of the locator is the disk holding the ZIP64 end record and offset 16 is the total
    // disk count; only a single-disk archive passes.
    if (u32(locator, 4) != 0 || u32(locator, 16) > 1) {
      return failWith<EndOfDirectory>("archives spanning several disks are not read");
    }
    // The ZIP64 end record must end at or before the locator, so a locator cannot point past
    // itself.
    if (!fits(recordOffset, kZip64EndSize, locatorOffset)) {
      return failWith<EndOfDirectory>("ZIP64 end record outside the file");
    }
    std::string record(kZip64EndSize, '\0');
    if (auto r = source.readAt(recordOffset, record); !r) return std::unexpected(r.error());
    if (u32(record, 0) != kZip64EndSignature) {
      return failWith<EndOfDirectory>("ZIP64 locator points at no ZIP64 end record");
    }
    // Disk numbers at offsets 16 and 20 must be zero, and entries on this disk (24) must equal
    // total entries (32). The result then takes the total count, the directory offset (48), the
    // directory size (40), and the record's own offset as the directory's limit.
    if (u32(record, 16) != 0 || u32(record, 20) != 0 || u64(record, 24) != u64(record, 32)) {
      return failWith<EndOfDirectory>("archives spanning several disks are not read");
    }
    out = {u64(record, 32), u64(record, 48), u64(record, 40), recordOffset};
  } else if (saysZip64) {
    return failWith<EndOfDirectory>("ZIP64 sizes without a ZIP64 end record");
  } else if (disk != 0 || directoryDisk != 0 || entriesHere != entries) {
    return failWith<EndOfDirectory>("archives spanning several disks are not read");
  }
  // Both caps apply before anything is sized from these numbers, so a forged count or size is
  // refused before memory is reserved for it.
  if (out.entries > kMaxEntries) {
    return failWith<EndOfDirectory>(std::to_string(out.entries) + " entries, more than " +
                                    std::to_string(kMaxEntries));
  }
  if (out.directorySize > kMaxCentralDirectorySize) {
    return failWith<EndOfDirectory>("central directory larger than " +
                                    std::to_string(kMaxCentralDirectorySize) + " bytes");
  }
  // The directory must lie whole before the end record, or before the ZIP64 end record when there
  // is one.
  if (!fits(out.directoryOffset, out.directorySize, out.directoryLimit)) {
    return failWith<EndOfDirectory>("central directory outside the file");
  }
  return out;
}

// Streams one entry's uncompressed bytes; see Archive::openReader.
class EntryReader final : public support::Reader {
 public:
  // Copies what it needs from entry, including the name, and keeps no reference to the Entry
  // itself; only the source must outlive the reader. next_ starts at the data offset and advances
  // as bytes are read.
  EntryReader(const ByteSource& source, std::uint64_t dataOffset, const Entry& entry)
      : source_(source),
        name_(entry.name),
        next_(dataOffset),
        compressedLeft_(entry.compressedSize),
        size_(entry.uncompressedSize),
        crc32_(entry.crc32),
        deflated_(entry.method == kDeflated) {}

  EntryReader(const EntryReader&) = delete;
  EntryReader& operator=(const EntryReader&) = delete;
  // inflateEnd is paired only with a successful inflateInit2, which started_ records.
  ~EntryReader() override {
    if (started_) ::inflateEnd(&stream_);
  }

  // Must run once before read for a deflated entry, and makeReader does this; a stored entry needs
  // no setup. A negative -MAX_WBITS asks zlib for raw deflate, the form ZIP stores, with no zlib
  // header.
  support::Status start() {
    if (!deflated_) return {};
    stream_ = z_stream{};
    if (::inflateInit2(&stream_, -MAX_WBITS) != Z_OK) return failure("inflate could not start");
    started_ = true;
    input_ = std::make_unique<char[]>(kInflateBuffer);
    return {};
  }

  // A failure is stored and returned again on every later call. Once done_ is set, each call
  // returns 0, and an empty buffer also returns 0 without touching the stream.
  support::Result<std::size_t> read(std::span<char> buf) override {
    if (failed_) return std::unexpected(*failed_);
    if (done_ || buf.empty()) return 0;
    auto n = deflated_ ? inflateSome(buf) : copySome(buf);
    if (!n) failed_ = n.error();
    return n;
  }

 private:
  support::Status failure(std::string_view what) {
    return fail("entry " + std::string(name_) + ": " + std::string(what));
  }
  template <class T>
  support::Result<T> failureWith(std::string_view what) {
    return std::unexpected(failure(what).error());
  }

  // Runs when nothing is left: the running CRC-32 must equal the declared one before 0 is reported
  // as the end of data.
  support::Result<std::size_t> finish() {
    if (crc_ != crc32_) return failureWith<std::size_t>("CRC-32 does not match");
    done_ = true;
    return 0;
  }

  void account(std::span<const char> out) {
    produced_ += out.size();
    // zlib's crc32 takes at most 4 GiB a call; our reads never come near.
    crc_ = ::crc32(crc_, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size()));
  }

  // Stored bytes are read straight from the source. Each call reads at most what remains of the
  // declared size, and at most 1 GiB, which keeps the count within the uInt that account passes to
  // crc32.
  support::Result<std::size_t> copySome(std::span<char> buf) {
    std::uint64_t left = size_ - produced_;
    if (left == 0) return finish();
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left));
    n = std::min<std::size_t>(n, 1u << 30);
    if (auto r = source_.readAt(next_, buf.first(n)); !r) return std::unexpected(r.error());
    next_ += n;
    account(buf.first(n));
    return n;
  }

  // Reads at most 64 KiB of compressed input, never past compressedSize, so inflate is never fed
  // bytes that belong beyond the entry.
  support::Status refill() {
    std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(kInflateBuffer, compressedLeft_));
    if (auto r = source_.readAt(next_, std::span<char>(input_.get(), n)); !r) return r;
    next_ += n;
    compressedLeft_ -= n;
    stream_.next_in = reinterpret_cast<Bytef*>(input_.get());
    stream_.avail_in = static_cast<uInt>(n);
    return {};
  }

  // Loops until there is output to return, the stream ends, or an error occurs. Z_BUF_ERROR only
  // means no progress this round; the next pass refills input if any remains.
  support::Result<std::size_t> inflateSome(std::span<char> buf) {
    for (;;) {
      if (stream_.avail_in == 0 && compressedLeft_ > 0) {
        if (auto r = refill(); !r) return std::unexpected(r.error());
      }
      std::uint64_t left = size_ - produced_;
      // With every declared byte out, the stream must end now; a probe byte tells a
      // stream that would go on (a bomb posing as a small entry) from one that ends.
      char probe = 0;
      // For a 100-byte entry with all 100 bytes already produced, out is the one-byte probe. If
      // inflate writes into it, the entry holds more than it declared and is refused.
      std::span<char> out = left == 0 ? std::span<char>(&probe, 1)
                                      : buf.first(static_cast<std::size_t>(
                                            std::min<std::uint64_t>({buf.size(), left, 1u << 30})));
      stream_.next_out = reinterpret_cast<Bytef*>(out.data());
      stream_.avail_out = static_cast<uInt>(out.size());
      uInt inBefore = stream_.avail_in;
      int ret = ::inflate(&stream_, Z_NO_FLUSH);
      std::size_t got = out.size() - stream_.avail_out;
      if (left == 0 && got > 0) return failureWith<std::size_t>("more data than its stated size");
      if (ret == Z_STREAM_END) {
        account(out.first(got));
        // The stream must end exactly at the declared size; ending at 90 of 100 bytes is refused.
        // When the last step still produced bytes, they are returned first, and the next call
        // reaches finish through the probe.
        if (produced_ != size_) return failureWith<std::size_t>("less data than its stated size");
        if (got > 0) return got;
        return finish();
      }
      if (ret != Z_OK && ret != Z_BUF_ERROR)
        return failureWith<std::size_t>("damaged deflate data");
      account(out.first(got));
      if (got > 0) return got;
      // Nothing was consumed, no input is buffered and none is left to read, so the compressed
      // data ran out before its end-of-stream marker.
      if (stream_.avail_in == inBefore && stream_.avail_in == 0 && compressedLeft_ == 0) {
        return failureWith<std::size_t>("deflate data ends early");
      }
    }
  }

  const ByteSource& source_;
  std::string name_;
  std::uint64_t next_;
  std::uint64_t compressedLeft_;
  std::uint64_t size_;
  std::uint32_t crc32_;
  bool deflated_;
  z_stream stream_{};
  bool started_ = false;
  std::unique_ptr<char[]> input_;
  std::uint64_t produced_ = 0;
  std::uint32_t crc_ = 0;
  bool done_ = false;
  std::optional<support::Error> failed_;
};

// Checks what the entry declares before any data is read. It refuses encrypted entries and any
// method other than kStored or kDeflated. A stored entry must state equal sizes, because its bytes
// are copied as they are.
support::Result<std::unique_ptr<support::Reader>> makeReader(const ByteSource& source,
                                                             std::uint64_t dataOffset,
                                                             const Entry& entry) {
  if (entry.encrypted())
    return failWith<std::unique_ptr<support::Reader>>("entry " + std::string(entry.name) +
                                                      " is encrypted");
  if (entry.method != kStored && entry.method != kDeflated) {
    return failWith<std::unique_ptr<support::Reader>>("entry " + std::string(entry.name) +
                                                      " uses compression method " +
                                                      std::to_string(entry.method));
  }
  if (entry.method == kStored && entry.compressedSize != entry.uncompressedSize) {
    return failWith<std::unique_ptr<support::Reader>>("stored entry " + std::string(entry.name) +
                                                      " has two different sizes");
  }
  auto reader = std::make_unique<EntryReader>(source, dataOffset, entry);
  if (auto r = reader->start(); !r) return std::unexpected(r.error());
  return std::unique_ptr<support::Reader>(std::move(reader));
}

// The result is sized from the declared size, which the cap check bounds, and filled by successive
// reads.
support::Result<std::string> readAll(support::Reader& reader, const Entry& entry, std::size_t cap) {
  if (entry.uncompressedSize > cap) {
    return failWith<std::string>("entry " + std::string(entry.name) + " is larger than " +
                                 std::to_string(cap) + " bytes");
  }
  std::string out(static_cast<std::size_t>(entry.uncompressedSize), '\0');
  std::size_t have = 0;
  for (;;) {
    // The last read (of nothing more) is where the reader checks the CRC-32.
    char spare = 0;
    std::span<char> room =
        have < out.size() ? std::span<char>(out).subspan(have) : std::span<char>(&spare, 1);
    auto n = reader.read(room);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (have == out.size()) return failWith<std::string>("entry longer than its stated size");
    have += *n;
  }
  if (have != out.size()) return failWith<std::string>("entry shorter than its stated size");
  return out;
}

}  // namespace

support::Result<Archive> Archive::open(const ByteSource& source) {
  auto end = readEnd(source);
  if (!end) return std::unexpected(end.error());

  Archive archive;
  archive.source_ = &source;
  archive.centralDirectoryOffset_ = end->directoryOffset;
  // count comes from the end record and may be far larger than the directory holds; the loop fails
  // at the first header that is not there.
  std::size_t count = static_cast<std::size_t>(end->entries);
  // Room for what the directory can hold, whatever the end record claims.
  std::size_t room = static_cast<std::size_t>(
      std::min<std::uint64_t>(count, end->directorySize / kCentralHeaderSize));
  archive.entries_.reserve(room);
  std::vector<std::pair<std::size_t, std::size_t>> nameSpans;
  nameSpans.reserve(room);

  std::uint64_t directoryEnd = end->directoryOffset + end->directorySize;
  // The Window is bounded by directoryEnd, so no header or name read crosses the end of the
  // directory.
  Window window(source, directoryEnd, kDirectoryBlock);
  std::uint64_t at = end->directoryOffset;
  for (std::size_t i = 0; i < count; ++i) {
    auto head = window.bytes(at, kCentralHeaderSize);
    if (!head) return failWith<Archive>("central directory ends before its last entry");
    if (u32(*head, 0) != kCentralHeaderSignature) {
      return failWith<Archive>("central directory entry " + std::to_string(i) +
                               " has no signature");
    }
    Entry e;
    e.flags = u16(*head, 8);
    e.method = u16(*head, 10);
    e.crc32 = u32(*head, 16);
    std::uint32_t compressed = u32(*head, 20), uncompressed = u32(*head, 24);
    std::size_t nameLength = u16(*head, 28), extraLength = u16(*head, 30),
                commentLength = u16(*head, 32);
    std::uint16_t disk = u16(*head, 34);
    std::uint32_t offset = u32(*head, 42);
    if (nameLength == 0 || nameLength > kMaxNameLength) {
      return failWith<Archive>("entry " + std::to_string(i) + " has a name of " +
                               std::to_string(nameLength) + " bytes");
    }
    auto rest = window.bytes(at + kCentralHeaderSize, nameLength + extraLength);
    if (!rest) return failWith<Archive>("central directory ends inside an entry");
    std::string_view name = rest->substr(0, nameLength);
    std::string_view extra = rest->substr(nameLength);

    // Starts from the 32-bit values; only the saturated ones are replaced from the ZIP64 block.
    Zip64Values wide{uncompressed, compressed, offset};
    if (auto r = applyZip64Extra(extra, false, wide, uncompressed == 0xffffffff,
                                 compressed == 0xffffffff, offset == 0xffffffff);
        !r) {
      return std::unexpected(r.error());
    }
    if (disk != 0 && disk != 0xffff) return failWith<Archive>("entry on another disk");
    e.compressedSize = wide.compressedSize;
    e.uncompressedSize = wide.uncompressedSize;
    e.localHeaderOffset = wide.localHeaderOffset;

    // Names are appended to one names_ buffer and recorded as (start, length) pairs. Views into it
    // are made only after the loop, because insert may reallocate the buffer and move earlier
    // names.
    nameSpans.emplace_back(archive.names_.size(), nameLength);
    archive.names_.insert(archive.names_.end(), name.begin(), name.end());
    archive.entries_.push_back(e);
    // Skips the name, extra field and comment. If the last record's comment would end past
    // directoryEnd, the archive is refused.
    at += kCentralHeaderSize + nameLength + extraLength + commentLength;
    if (at > directoryEnd) return failWith<Archive>("central directory ends inside an entry");
  }
  for (std::size_t i = 0; i < count; ++i) {
    archive.entries_[i].name =
        std::string_view(archive.names_.data() + nameSpans[i].first, nameSpans[i].second);
  }

  // Each entry's header and data must fit between its local header and the next one (or
  // the central directory): entries that share bytes are how archives smuggle in a
  // second meaning or a decompression bomb.
  std::vector<std::uint32_t> order(count);
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return archive.entries_[a].localHeaderOffset < archive.entries_[b].localHeaderOffset;
  });
  // Entries sorted by local header offset each get the next entry's offset as their limit, and the
  // last gets the directory start. With entries at 0 and 100, the first one's 30-byte header, name
  // and compressed data must all end by 100. Two entries at the same offset fail, since the first
  // would have no room.
  for (std::size_t k = 0; k < count; ++k) {
    Entry& e = archive.entries_[order[k]];
    std::uint64_t limit =
        k + 1 < count ? archive.entries_[order[k + 1]].localHeaderOffset : end->directoryOffset;
    if (!fits(e.localHeaderOffset, kLocalHeaderSize + e.name.size(), limit) ||
        !fits(e.localHeaderOffset + kLocalHeaderSize + e.name.size(), e.compressedSize, limit)) {
      return failWith<Archive>("entry " + std::string(e.name) +
                               " overlaps the next entry or the central directory");
    }
    // spaceEnd keeps this limit so that dataOffset can check the data position against it once the
    // local extra field's length is known.
    e.spaceEnd = limit;
  }

  // One name, one entry: Android refuses an archive that names a file twice, and so do
  // we, so that nobody reads one copy while the device installs the other.
  archive.byName_ = std::move(order);
  // Sorting indexes by name puts any duplicates side by side, so one pass over neighbours finds
  // every repeat. The sorted list also serves find.
  std::sort(archive.byName_.begin(), archive.byName_.end(), [&](std::uint32_t a, std::uint32_t b) {
    return archive.entries_[a].name < archive.entries_[b].name;
  });
  for (std::size_t k = 1; k < count; ++k) {
    if (archive.entries_[archive.byName_[k - 1]].name ==
        archive.entries_[archive.byName_[k]].name) {
      return failWith<Archive>("entry " + std::string(archive.entries_[archive.byName_[k]].name) +
                               " appears twice");
    }
  }
  return archive;
}

// Binary search over byName_, which open sorted by name; returns nullptr when no entry has exactly
// this name.
const Entry* Archive::find(std::string_view name) const {
  auto it =
      std::lower_bound(byName_.begin(), byName_.end(), name,
                       [&](std::uint32_t i, std::string_view n) { return entries_[i].name < n; });
  if (it == byName_.end() || entries_[*it].name != name) return nullptr;
  return &entries_[*it];
}

// Reads the local header with room for the central name only. The local name must match it in
// length and bytes. The local extra length may differ from the central one, and the data starts
// after it, within spaceEnd.
support::Result<std::uint64_t> Archive::dataOffset(const Entry& entry) const {
  std::string head(kLocalHeaderSize + entry.name.size(), '\0');
  if (!fits(entry.localHeaderOffset, head.size(), entry.spaceEnd)) {
    return failWith<std::uint64_t>("entry " + std::string(entry.name) + " lies outside its space");
  }
  if (auto r = source_->readAt(entry.localHeaderOffset, head); !r)
    return std::unexpected(r.error());
  if (u32(head, 0) != kLocalHeaderSignature) {
    return failWith<std::uint64_t>("entry " + std::string(entry.name) + " has no local header");
  }
  std::uint16_t flags = u16(head, 6);
  std::size_t nameLength = u16(head, 26), extraLength = u16(head, 28);
  if (nameLength != entry.name.size() ||
      std::string_view(head).substr(kLocalHeaderSize) != entry.name) {
    return failWith<std::uint64_t>("entry " + std::string(entry.name) +
                                   " has another name in its local header");
  }
  // Refuses an entry that the local header marks encrypted (bit 0) while the central directory
  // does not, so the two records cannot disagree on it.
  if ((flags & 0x0001) != 0 && !entry.encrypted()) {
    return failWith<std::uint64_t>("entry " + std::string(entry.name) + " is encrypted");
  }
  std::uint64_t data = entry.localHeaderOffset + kLocalHeaderSize + nameLength + extraLength;
  if (!fits(data, entry.compressedSize, entry.spaceEnd)) {
    return failWith<std::uint64_t>("entry " + std::string(entry.name) +
                                   " has data past the next entry or the central directory");
  }
  return data;
}

support::Result<std::unique_ptr<support::Reader>> Archive::openReader(const Entry& entry) const {
  // Refused before any read: an encrypted entry's local header is never even looked at.
  if (entry.encrypted()) {
    return failWith<std::unique_ptr<support::Reader>>("entry " + std::string(entry.name) +
                                                      " is encrypted");
  }
  // The local header is read and checked on every call, so each new reader starts from a freshly
  // confirmed data offset.
  auto data = dataOffset(entry);
  if (!data) return std::unexpected(data.error());
  return makeReader(*source_, *data, entry);
}

support::Result<std::string> Archive::read(const Entry& entry, std::size_t cap) const {
  // The cap is compared with the declared size before the local header is read, so an oversized
  // entry costs no reads; readAll then holds the data to that size.
  if (entry.uncompressedSize > cap) {
    return failWith<std::string>("entry " + std::string(entry.name) + " is larger than " +
                                 std::to_string(cap) + " bytes");
  }
  auto reader = openReader(entry);
  if (!reader) return std::unexpected(reader.error());
  return readAll(**reader, entry, cap);
}

// Parses an entry at the start of bytes, with no central directory involved, and dataOffset counts
// from the start of bytes. When the sizes follow the data, the ZIP64 block is not consulted and
// the header's sizes are kept.
support::Result<LocalHeader> parseLocalHeader(std::string_view bytes) {
  if (bytes.size() < kLocalHeaderSize || u32(bytes, 0) != kLocalHeaderSignature) {
    return failWith<LocalHeader>("no local file header");
  }
  LocalHeader h;
  h.flags = u16(bytes, 6);
  h.method = u16(bytes, 8);
  h.crc32 = u32(bytes, 14);
  std::uint32_t compressed = u32(bytes, 18), uncompressed = u32(bytes, 22);
  std::size_t nameLength = u16(bytes, 26), extraLength = u16(bytes, 28);
  if (nameLength > kMaxNameLength) return failWith<LocalHeader>("entry name too long");
  // The check above guarantees at least 30 bytes, so bytes.size() - kLocalHeaderSize cannot wrap.
  if (bytes.size() - kLocalHeaderSize < nameLength + extraLength) {
    return failWith<LocalHeader>("local file header cut short");
  }
  h.name = std::string(bytes.substr(kLocalHeaderSize, nameLength));
  Zip64Values wide{uncompressed, compressed, 0};
  if (!h.sizesFollowData()) {
    if (auto r = applyZip64Extra(bytes.substr(kLocalHeaderSize + nameLength, extraLength), true,
                                 wide, uncompressed == 0xffffffff, compressed == 0xffffffff, false);
        !r) {
      return std::unexpected(r.error());
    }
  }
  h.compressedSize = wide.compressedSize;
  h.uncompressedSize = wide.uncompressedSize;
  h.dataOffset = kLocalHeaderSize + nameLength + extraLength;
  return h;
}

support::Result<std::string> readLocalEntry(std::string_view bytes, const LocalHeader& header,
                                            std::size_t cap) {
  // The entry is placed at offset 0 with its space running to the end of bytes, so the usual
  // reader can serve entries whose sizes are in the header.
  MemorySource source(bytes);
  Entry entry;
  entry.name = header.name;
  entry.flags = header.flags;
  entry.method = header.method;
  entry.crc32 = header.crc32;
  entry.compressedSize = header.compressedSize;
  entry.uncompressedSize = header.uncompressedSize;
  entry.localHeaderOffset = 0;
  entry.spaceEnd = bytes.size();

  // Without sizes up front, only deflate can say where the data ends, so stored or encrypted
  // entries are refused on this path.
  if (header.sizesFollowData()) {
    // The stream itself says where it ends; the descriptor after it gives what to check.
    if (header.method != kDeflated || header.encrypted()) {
      return failWith<std::string>("sizes after the data of a stored or encrypted entry");
    }
    if (header.dataOffset > bytes.size()) return failWith<std::string>("entry cut short");
    z_stream stream{};
    if (::inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
      return failWith<std::string>("inflate could not start");
    }
    // The destructor runs inflateEnd on every return after a successful init, including the early
    // failures below.
    struct End {
      z_stream& s;
      ~End() { ::inflateEnd(&s); }
    } ender{stream};
    std::string_view input = bytes.substr(static_cast<std::size_t>(header.dataOffset));
    // zlib counts in 32 bits; what we inflate here is a file's first bytes, far below.
    if (input.size() > std::numeric_limits<uInt>::max())
      input = input.substr(0, std::numeric_limits<uInt>::max());
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    std::string out;
    char buf[16 * 1024];
    int ret = Z_OK;
    // Inflates in 16 KiB steps until the end of the stream. Z_BUF_ERROR, where input ran out
    // before the end, counts as cut short. Each step's output is checked against the cap before it
    // is appended, so with a cap of 100000 the step that would pass it fails.
    while (ret != Z_STREAM_END) {
      stream.next_out = reinterpret_cast<Bytef*>(buf);
      stream.avail_out = sizeof buf;
      ret = ::inflate(&stream, Z_NO_FLUSH);
      std::size_t got = sizeof buf - stream.avail_out;
      if (ret != Z_OK && ret != Z_STREAM_END)
        return failWith<std::string>("entry cut short or damaged");
      if (got > cap - out.size()) {
        return failWith<std::string>("entry larger than " + std::to_string(cap) + " bytes");
      }
      out.append(buf, got);
    }
    // consumed is the compressed length. After it comes an optional descriptor signature, then the
    // CRC-32, the compressed size and the uncompressed size, four bytes each, and all three must
    // match what inflate saw.
    std::size_t consumed = input.size() - stream.avail_in;
    std::string_view rest = input.substr(consumed);
    if (rest.size() >= 4 && u32(rest, 0) == kDataDescriptorSignature) rest.remove_prefix(4);
    if (rest.size() < 12) return failWith<std::string>("entry cut short before its sizes");
    std::uint32_t crc = static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size())));
    if (u32(rest, 0) != crc || u32(rest, 4) != consumed || u32(rest, 8) != out.size()) {
      return failWith<std::string>("entry does not match the sizes and CRC-32 after it");
    }
    return out;
  }

  // Data that runs past the bytes fails on the read: the source holds no more.
  auto reader = makeReader(source, header.dataOffset, entry);
  if (!reader) return std::unexpected(reader.error());
  return readAll(**reader, entry, cap);
}

}  // namespace kestrova::apk::zip
