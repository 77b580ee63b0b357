// The ZIP reader and inspect() fed arbitrary bytes as a whole file. An archive that opens
// keeps every entry inside its own space before the central directory and finds each
// entry by its name; an entry read whole and the same entry streamed in small pieces give
// the same bytes or both fail, and what is read has the stated size and CRC-32. inspect()
// either gives details within its caps or its one error text; reading the manifest from
// the file's start never faults.

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "apk/inspect.hpp"
#include "apk/zip.hpp"
#include "fuzz_check.hpp"

using namespace kestrova;
using namespace kestrova::apk;

namespace {

// What an entry gives through the streaming reader, in pieces of 13 bytes.
support::Result<std::string> streamed(const zip::Archive& archive, const zip::Entry& entry) {
  auto reader = archive.openReader(entry);
  if (!reader) return std::unexpected(reader.error());
  std::string out;
  char buf[13];
  for (;;) {
    auto n = (*reader)->read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    FUZZ_CHECK(out.size() + *n <= entry.uncompressedSize, "streamed past the stated size");
    out.append(buf, *n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  MemorySource source(input);

  if (auto archive = zip::Archive::open(source)) {
    FUZZ_CHECK(archive->entries().size() <= zip::kMaxEntries, "entry cap");
    std::size_t checked = 0;
    for (const auto& e : archive->entries()) {
      FUZZ_CHECK(e.spaceEnd <= archive->centralDirectoryOffset(), std::string(e.name));
      FUZZ_CHECK(e.localHeaderOffset + 30 + e.name.size() + e.compressedSize <= e.spaceEnd,
                 std::string(e.name));
      FUZZ_CHECK(archive->find(e.name) == &e, std::string(e.name));
      // Enough entries to reach every kind; an archive of thousands is one input's worth.
      if (++checked > 16 || e.uncompressedSize > (1u << 20)) continue;
      auto whole = archive->read(e, 1u << 20);
      auto pieces = streamed(*archive, e);
      FUZZ_CHECK(whole.has_value() == pieces.has_value(), std::string(e.name));
      if (whole) {
        FUZZ_CHECK(*whole == *pieces, std::string(e.name));
        FUZZ_CHECK(whole->size() == e.uncompressedSize, std::string(e.name));
        auto crc = ::crc32(0, reinterpret_cast<const Bytef*>(whole->data()),
                           static_cast<uInt>(whole->size()));
        FUZZ_CHECK(crc == e.crc32, std::string(e.name));
        FUZZ_CHECK(!e.encrypted(), std::string(e.name));
      }
    }
  }

  auto details = inspect(source);
  if (details) {
    FUZZ_CHECK(details->size == input.size(), "size");
    FUZZ_CHECK(!details->manifest.package.empty(), "package");
    if (details->icon) {
      FUZZ_CHECK(details->icon->bytes.size() <= kMaxIconSize, details->icon->path);
      FUZZ_CHECK(!details->icon->mediaType.empty(), details->icon->path);
    }
  } else {
    FUZZ_CHECK(details.error().text() == kDetailsUnreadable, details.error().text());
  }
  if (auto early = inspectManifestAtStart(input)) {
    FUZZ_CHECK(!early->package.empty(), "package");
  }
  return 0;
}
