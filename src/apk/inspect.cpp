/*
 * Reads an APK's details from any ByteSource. inspect opens the ZIP archive, reads and parses the
 * manifest, and collects native ABIs from entry names. Only when the label, version name or icon
 * is a resource reference does it open resources.arsc to resolve them. TableSource keeps the table
 * readable, either in place or as an inflated copy it owns, and it must outlive the res::Table
 * opened over it, so both live in inspect's scope. A failure in the archive or the manifest gives
 * the single unreadable error; a failure in the table, the icon or a text lookup only leaves that
 * field empty.
 */
#include "apk/inspect.hpp"

#include <memory>
#include <set>

#include "apk/resources.hpp"
#include "apk/zip.hpp"

namespace kestrova::apk {

namespace {

constexpr std::string_view kManifestName = "AndroidManifest.xml";
constexpr std::string_view kTableName = "resources.arsc";
constexpr std::string_view kLibFolder = "lib/";
constexpr std::string_view kNativeSuffix = ".so";

// Every failure inspect, inspectFile and inspectManifestAtStart report as an error carries this
// one text, so a caller cannot tell the causes apart.
support::Error unreadable() { return support::Error(std::string(kDetailsUnreadable)); }

// The media type the bytes themselves show; nothing for what is not an image we serve.
std::optional<std::string> imageType(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  // The size check comes first because substr(8, 4) needs bytes 8 to 11 to exist; both the tag at
  // the start and the one at offset 8 must match.
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  if (b.starts_with("\xff\xd8\xff")) return "image/jpeg";
  return std::nullopt;
}

// The resource table as a source: the stored entry read in place, or a deflated one
// inflated into memory within its cap.
class TableSource {
 public:
  static std::optional<TableSource> open(const zip::Archive& archive) {
    const zip::Entry* entry = archive.find(kTableName);
    if (entry == nullptr || entry->encrypted()) return std::nullopt;
    TableSource t;
    // Read in place only when stored and both sizes agree; anything else, including a stored entry
    // whose sizes differ, goes through archive.read with the kMaxInflatedTableSize cap.
    if (entry->method == zip::kStored && entry->compressedSize == entry->uncompressedSize) {
      // Its CRC-32 is not checked: that would mean reading all of a table we want only a
      // few entries of. Every read is still bounded by the entry.
      auto data = archive.dataOffset(*entry);
      if (!data) return std::nullopt;
      t.source_ = std::make_unique<SliceSource>(archive.source(), *data, entry->uncompressedSize);
    } else {
      auto bytes = archive.read(*entry, kMaxInflatedTableSize);
      if (!bytes) return std::nullopt;
      // The string sits behind a unique_ptr so its bytes keep one address when TableSource itself
      // is moved, as on return into the optional.
      t.inflated_ = std::make_unique<std::string>(std::move(*bytes));
      t.source_ = std::make_unique<MemorySource>(*t.inflated_);
    }
    return t;
  }
  const ByteSource& source() const { return *source_; }

 private:
  std::unique_ptr<std::string> inflated_;
  std::unique_ptr<ByteSource> source_;
};

std::optional<std::string> resolveText(const std::optional<TextOrReference>& value,
                                       const res::Table* table) {
  if (!value) return std::nullopt;
  // A reference of 0 means a literal, returned as is; a nonzero one needs the table, and a lookup
  // error or a missing string both give nothing rather than an error.
  if (value->reference == 0) return value->text;
  if (table == nullptr) return std::nullopt;
  auto text = table->text(value->reference);
  if (!text) return std::nullopt;
  return *text;
}

std::optional<Icon> readIcon(const zip::Archive& archive,
                             const std::optional<TextOrReference>& icon, const res::Table* table) {
  if (!icon || icon->reference == 0 || table == nullptr) return std::nullopt;
  auto file = table->icon(icon->reference);
  // icon() yields a Result of an optional, so both an error and an empty result end here with no
  // icon.
  if (!file || !*file) return std::nullopt;
  const zip::Entry* entry = archive.find((*file)->path);
  if (entry == nullptr) return std::nullopt;
  auto bytes = archive.read(*entry, kMaxIconSize);
  if (!bytes) return std::nullopt;
  // The bytes must show a known image type; a file whose name looks like a raster image but whose
  // content does not still gives no icon.
  auto type = imageType(*bytes);
  if (!type) return std::nullopt;
  return Icon{(*file)->path, *type, std::move(*bytes)};
}

std::vector<std::string> nativeAbis(const zip::Archive& archive) {
  // The set removes duplicates and orders the ABIs by their bytes, the order
  // AppDetails::nativeAbis describes.
  std::set<std::string, std::less<>> abis;
  for (const auto& e : archive.entries()) {
    if (!e.name.starts_with(kLibFolder) || !e.name.ends_with(kNativeSuffix)) continue;
    std::string_view rest = e.name.substr(kLibFolder.size());
    std::size_t slash = rest.find('/');
    // lib/<abi>/<name>.so, as Android's installer looks for them: a library in a deeper
    // folder, or a file of another kind, is none of the device's business.
    if (slash == 0 || slash == std::string_view::npos) continue;
    // Example: "lib/arm64-v8a/libfoo.so" leaves rest "arm64-v8a/libfoo.so", slash 9 and no second
    // slash, so "arm64-v8a" is kept; "lib/x86/sub/libbar.so" has a second slash and
    // "lib/libbaz.so" has none, so both are skipped.
    if (rest.find('/', slash + 1) != std::string_view::npos) continue;
    abis.emplace(rest.substr(0, slash));
  }
  return {abis.begin(), abis.end()};
}

}  // namespace

support::Result<AppDetails> inspect(const ByteSource& apk) {
  auto archive = zip::Archive::open(apk);
  if (!archive) return std::unexpected(unreadable());
  const zip::Entry* manifestEntry = archive->find(kManifestName);
  if (manifestEntry == nullptr) return std::unexpected(unreadable());
  auto document = archive->read(*manifestEntry, kMaxManifestSize);
  if (!document) return std::unexpected(unreadable());
  auto manifest = parseManifest(*document);
  if (!manifest) return std::unexpected(unreadable());

  AppDetails details;
  // The size is the whole source's size, not a sum over the archive's entries.
  details.size = apk.size();
  details.manifest = std::move(*manifest);
  details.nativeAbis = nativeAbis(*archive);

  const Manifest& m = details.manifest;
  // A manifest whose label, version name and icon are all literals or absent never touches
  // resources.arsc; a literal icon then yields no icon at all.
  bool needTable = (m.label && m.label->reference != 0) ||
                   (m.versionName && m.versionName->reference != 0) ||
                   (m.icon && m.icon->reference != 0);
  // tableSource is declared before table so that table, which reads through tableSource's source,
  // is destroyed first.
  std::optional<TableSource> tableSource;
  std::optional<res::Table> table;
  if (needTable) {
    tableSource = TableSource::open(*archive);
    if (tableSource) {
      auto opened = res::Table::open(tableSource->source());
      // A table that fails to open is no error: t stays null, and resolveText and readIcon give
      // nothing for references.
      if (opened) table = std::move(*opened);
    }
  }
  const res::Table* t = table ? &*table : nullptr;
  details.label = resolveText(m.label, t);
  details.versionName = resolveText(m.versionName, t);
  details.icon = readIcon(*archive, m.icon, t);
  return details;
}

support::Result<AppDetails> inspectFile(const std::string& path) {
  auto file = FileSource::open(path);
  if (!file) return std::unexpected(unreadable());
  return inspect(*file);
}

std::optional<Manifest> inspectManifestAtStart(std::string_view firstBytes) {
  auto header = zip::parseLocalHeader(firstBytes);
  // Only the first local header is examined; a manifest that is not the first entry, or whose data
  // is not whole within firstBytes, gives nothing.
  if (!header || header->name != kManifestName) return std::nullopt;
  auto document = zip::readLocalEntry(firstBytes, *header, kMaxManifestSize);
  if (!document) return std::nullopt;
  auto manifest = parseManifest(*document);
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

}  // namespace kestrova::apk
