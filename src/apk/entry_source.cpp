#include "apk/entry_source.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace kestrova::apk {
namespace {

class InflatedSource final : public ByteSource {
 public:
  InflatedSource(const zip::Archive& archive, const zip::Entry& entry)
      : archive_(archive), entry_(entry) {}

  std::uint64_t size() const override { return entry_.uncompressedSize; }

  support::Status readAt(std::uint64_t offset, std::span<char> out) const override {
    if (!fits(offset, out.size(), size())) {
      return support::fail("read of " + std::to_string(out.size()) + " bytes at " +
                               std::to_string(offset) + " runs past " + std::to_string(size()),
                           support::ErrorKind::malformed);
    }
    while (!out.empty()) {
      std::uint64_t blockEnd = blockStart_ + block_.size();
      if (offset >= blockStart_ && offset < blockEnd) {
        std::size_t at = static_cast<std::size_t>(offset - blockStart_);
        std::size_t n = std::min(out.size(), block_.size() - at);
        std::memcpy(out.data(), block_.data() + at, n);
        out = out.subspan(n);
        offset += n;
        continue;
      }
      if (!reader_ || offset < blockStart_) {
        if (auto r = restart(); !r) return r;
      }
      if (auto r = nextBlock(); !r) {
        reader_.reset();
        block_.clear();
        blockStart_ = 0;
        return r;
      }
    }
    return {};
  }

 private:
  support::Status restart() const {
    auto reader = archive_.openReader(entry_);
    if (!reader) return std::unexpected(reader.error());
    reader_ = std::move(*reader);
    blockStart_ = 0;
    block_.clear();
    return {};
  }

  // Inflates the block after the current one.
  support::Status nextBlock() const {
    std::uint64_t start = blockStart_ + block_.size();
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kInflatedBlock, size() - start));
    // Callers ask only for bytes inside the entry, so there is always one more to inflate.
    if (want == 0) return support::fail("read past the entry", support::ErrorKind::malformed);
    block_.resize(want);
    std::size_t have = 0;
    while (have < want) {
      auto n = reader_->read(std::span<char>(block_).subspan(have));
      if (!n) return std::unexpected(n.error());
      // The reader ends only at the stated size, which want never passes.
      if (*n == 0) return support::fail("entry ends early", support::ErrorKind::malformed);
      have += *n;
    }
    blockStart_ = start;
    if (start + want == size()) {
      // The reader checks the size and CRC-32 on the read past the last byte.
      char probe = 0;
      auto n = reader_->read(std::span<char>(&probe, 1));
      if (!n) return std::unexpected(n.error());
    }
    return {};
  }

  const zip::Archive& archive_;
  zip::Entry entry_;
  mutable std::unique_ptr<support::Reader> reader_;
  // The inflated bytes [blockStart_, blockStart_ + block_.size()); the reader stands at
  // their end.
  mutable std::uint64_t blockStart_ = 0;
  mutable std::string block_;
};

}  // namespace

support::Result<std::unique_ptr<ByteSource>> entrySource(const zip::Archive& archive,
                                                         const zip::Entry& entry) {
  using Out = std::unique_ptr<ByteSource>;
  const std::string name(entry.name);
  if (entry.encrypted()) {
    return support::fail("entry " + name + " is encrypted", support::ErrorKind::malformed);
  }
  if (entry.method == zip::kStored) {
    if (entry.compressedSize != entry.uncompressedSize) {
      return support::fail("stored entry " + name + " has two different sizes",
                           support::ErrorKind::malformed);
    }
    auto data = archive.dataOffset(entry);
    if (!data) return std::unexpected(data.error());
    // The archive checked that the entry's data lies inside its own space.
    return Out(std::make_unique<SliceSource>(archive.source(), *data, entry.uncompressedSize));
  }
  if (entry.method != zip::kDeflated) {
    return support::fail(
        "entry " + name + " uses compression method " + std::to_string(entry.method),
        support::ErrorKind::malformed);
  }
  return Out(std::make_unique<InflatedSource>(archive, entry));
}

}  // namespace kestrova::apk
