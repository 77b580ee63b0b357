#pragma once

// An archive's entry seen as a source of its own, so that an APK inside a bundle is read
// by the same parsers as an APK on disk. A stored entry is a range of the archive, read
// in place. A deflated one has no random access: its bytes are inflated as reads ask for
// them, forward through the stream, and a read before the block last inflated starts the
// stream again from its beginning. Memory stays fixed (one block, zlib's state and the
// ZIP reader's input buffer) whatever the entry's size; the price is time: inspect() goes
// back a few times (the end, the central directory, then the entries it names), so the
// details of an N-byte deflated APK cost a few passes of inflating up to N bytes, which
// is fine for the occasional bundle that deflates its APKs.

#include <cstddef>
#include <memory>

#include "apk/source.hpp"
#include "apk/zip.hpp"
#include "support/error.hpp"

namespace kestrova::apk {

// The bytes of the inflated stream a deflated entry's source keeps for the next read.
inline constexpr std::size_t kInflatedBlock = 256 * 1024;

// The entry's uncompressed bytes by position. The archive (and its source) must outlive
// the source returned, and stay where it is. A deflated entry's source remembers where
// its stream is: one thread at a time. Its size and CRC-32 are checked whenever a pass
// reaches the end of the stream; a stored entry's are not (its bytes are read in place,
// as inspect() reads an APK file's); read it through Archive::openReader for that.
support::Result<std::unique_ptr<ByteSource>> entrySource(const zip::Archive& archive,
                                                         const zip::Entry& entry);

}  // namespace kestrova::apk
