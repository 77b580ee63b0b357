#include "apk/bundle.hpp"

#include <algorithm>
#include <set>

#include "apk/entry_source.hpp"

namespace kestrova::apk {
namespace {

using support::ErrorKind;

constexpr std::string_view kManifestName = "AndroidManifest.xml";
constexpr std::string_view kApkSuffix = ".apk";
constexpr std::string_view kStandaloneFolder = "standalones/";
// The resource forks a Mac's own zip adds beside every file (__MACOSX/<path>/._<name>):
// they end in .apk too, and hold no APK.
constexpr std::string_view kMacForks = "__MACOSX/";

// Whether the entry is one of the bundle's APKs. What lies under the expansion folder is
// copied as it is, whatever its name says.
bool isApkName(std::string_view name) {
  if (name.size() <= kApkSuffix.size() || name.starts_with(kMacForks) ||
      name.starts_with(kObbFolder)) {
    return false;
  }
  std::string_view tail = name.substr(name.size() - kApkSuffix.size());
  return std::equal(tail.begin(), tail.end(), kApkSuffix.begin(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

bool isFolder(std::string_view name) { return name.ends_with('/'); }

// A name that is one plain file or folder name: not empty, not . or .., no slash or
// backslash, no control character.
bool isPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f || c == '/' || c == '\\';
  });
}

// A name from the bundle as a person may read it in a message: control characters and
// backslashes written out as \xNN.
std::string shown(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '\\') {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::unexpected<support::Error> refuse(std::string_view text, ErrorKind kind,
                                       std::string_view detail = {}) {
  return support::fail(std::string(text) + std::string(detail), kind);
}

std::string identity(const Split& s) {
  return shown(s.package) + " build " + std::to_string(s.versionCode);
}

std::size_t describedBytes(const Split& s) {
  std::size_t n = s.entry.size() + s.package.size() + s.splitName.value_or("").size() +
                  s.minSdkVersion.size() + s.config.module.size() + s.config.abi.size();
  for (const auto& abi : s.nativeAbis) n += abi.size();
  return n + sizeof(Split);
}

// Reads one APK of the bundle: its entry as a source, inspected. Its details come back
// whole; the caller keeps what it needs.
support::Result<AppDetails> inspectEntry(const zip::Archive& archive, const zip::Entry& entry) {
  auto source = entrySource(archive, entry);
  if (!source) return refuse(kBundlePartUnreadable, ErrorKind::malformed, shown(entry.name));
  auto details = inspect(**source);
  if (!details) return refuse(kBundlePartUnreadable, ErrorKind::malformed, shown(entry.name));
  return details;
}

Split describe(const zip::Entry& entry, const AppDetails& details, bool standalone) {
  Split s;
  s.entry = std::string(entry.name);
  s.method = entry.method;
  s.storedSize = entry.compressedSize;
  s.size = entry.uncompressedSize;
  const Manifest& m = details.manifest;
  s.package = m.package;
  s.versionCode = m.versionCode;
  s.splitName = m.split;
  s.isSplitRequired = m.isSplitRequired;
  s.minSdkVersion = m.minSdkVersion;
  s.nativeAbis = details.nativeAbis;
  s.config = readSplitName(m.split);
  if (standalone) s.config.kind = SplitKind::standalone;
  return s;
}

// The expansion files: Android/obb/<package>/<name>, both plain names. Anything else under
// Android/obb/ would put a file where this app has no business (another app's folder,
// a path that climbs out); a real bundle never does, so the bundle is refused rather than
// installed without a file it may need.
support::Result<std::vector<Obb>> expansionFiles(const zip::Archive& archive,
                                                 std::string_view package) {
  std::vector<Obb> out;
  for (const auto& e : archive.entries()) {
    // Folders carry no bytes, and nothing is made for them on the TV.
    if (!e.name.starts_with(kObbFolder) || isFolder(e.name)) continue;
    std::string_view rest = e.name.substr(kObbFolder.size());
    std::size_t slash = rest.find('/');
    std::string_view folder = rest.substr(0, slash);
    std::string_view file = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
    if (folder != package || !isPlainName(folder) || !isPlainName(file)) {
      return refuse(kBundleObbOutside, ErrorKind::malformed, shown(e.name));
    }
    out.push_back(
        {std::string(e.name), std::string(kObbTargetRoot) + std::string(rest), e.uncompressedSize});
  }
  return out;
}

// What the archive's names say it is.
support::Result<FileKind> kindOf(const zip::Archive& archive) {
  if (archive.find(kManifestName) != nullptr) return FileKind::apk;
  for (const auto& e : archive.entries()) {
    if (isApkName(e.name)) return FileKind::bundle;
  }
  return refuse(kZipWithoutApk, ErrorKind::zipWithoutApk);
}

}  // namespace

support::Result<FileKind> recognise(const ByteSource& file) {
  auto archive = zip::Archive::open(file);
  if (!archive) return refuse(kNotApkOrBundle, ErrorKind::notAPK);
  return kindOf(*archive);
}

support::Result<Bundle> Bundle::open(const ByteSource& file) {
  auto archive = zip::Archive::open(file);
  if (!archive) return refuse(kNotApkOrBundle, ErrorKind::notAPK);
  auto kind = kindOf(*archive);
  if (!kind) return std::unexpected(kind.error());
  if (*kind != FileKind::bundle)
    return support::fail("a single APK, not a bundle", ErrorKind::notAPK);

  // Which APKs this bundle offers: its split set, or, when it has none, its standalones.
  std::vector<const zip::Entry*> splits, standalones, obbEntries;
  for (const auto& e : archive->entries()) {
    if (isFolder(e.name)) continue;
    if (e.name.starts_with(kObbFolder)) obbEntries.push_back(&e);
    if (!isApkName(e.name)) continue;
    (e.name.starts_with(kStandaloneFolder) ? standalones : splits).push_back(&e);
  }
  bool standaloneSet = splits.empty();
  const auto& entries = standaloneSet ? standalones : splits;
  // Nothing that a protected bundle holds can be read: say so before anything else.
  auto encrypted = [](const zip::Entry* e) { return e->encrypted(); };
  if (std::any_of(entries.begin(), entries.end(), encrypted) ||
      std::any_of(obbEntries.begin(), obbEntries.end(), encrypted)) {
    return refuse(kBundleProtected, ErrorKind::bundleProtected);
  }
  if (entries.size() > kMaxBundleApks) {
    return refuse(
        kBundleTooBig, ErrorKind::malformed,
        std::to_string(entries.size()) + " APKs, more than " + std::to_string(kMaxBundleApks));
  }

  std::vector<Split> apks;
  std::optional<AppDetails> whole;
  std::size_t described = 0;
  for (const zip::Entry* e : entries) {
    auto details = inspectEntry(*archive, *e);
    if (!details) return std::unexpected(details.error());
    Split split = describe(*e, *details, standaloneSet);
    if (split.package.size() > kMaxIdentityLength ||
        split.splitName.value_or("").size() > kMaxIdentityLength) {
      return refuse(kBundleTooBig, ErrorKind::malformed, "a name longer than a file name");
    }
    described += describedBytes(split);
    if (described > kMaxBundleDescription) {
      return refuse(kBundleTooBig, ErrorKind::malformed, "its APKs describe too much");
    }
    if (!apks.empty() &&
        (split.package != apks.front().package || split.versionCode != apks.front().versionCode)) {
      return refuse(kBundleMismatch, ErrorKind::bundleMismatch,
                    shown(apks.front().entry) + " is " + identity(apks.front()) + ", " +
                        shown(split.entry) + " is " + identity(split));
    }
    // The app's label, version and icon: the base's, or the first standalone's (each is
    // the same app). Only this one's details are kept whole.
    if (!whole && (standaloneSet || split.config.kind == SplitKind::base)) {
      whole = std::move(*details);
    } else if (!standaloneSet && split.config.kind == SplitKind::base) {
      return refuse(kBundleMismatch, ErrorKind::bundleMismatch,
                    "two of them are each the app’s base, " + shown(apks.front().entry) + " and " +
                        shown(split.entry));
    }
    apks.push_back(std::move(split));
  }
  if (!whole) return refuse(kBundleWithoutBase, ErrorKind::bundleWithoutBase);
  // The package manager takes each split name once.
  std::set<std::string_view> names;
  for (const auto& s : apks) {
    if (standaloneSet || !s.splitName) continue;
    if (!names.insert(*s.splitName).second) {
      return refuse(kBundleMismatch, ErrorKind::bundleMismatch,
                    "two of them are the same part, " + shown(*s.splitName));
    }
  }
  auto obbs = expansionFiles(*archive, apks.front().package);
  if (!obbs) return std::unexpected(obbs.error());

  Bundle bundle(std::move(*archive));
  bundle.apks_ = std::move(apks);
  bundle.obbs_ = std::move(*obbs);
  bundle.details_ = std::move(*whole);
  return bundle;
}

Selection Bundle::choose(const DeviceProfile& tv) const {
  std::vector<SplitCandidate> candidates;
  candidates.reserve(apks_.size());
  for (const auto& s : apks_) {
    std::optional<int> density;
    if (s.config.kind == SplitKind::standalone) density = densityInFileName(s.entry);
    candidates.push_back({s.config, s.nativeAbis, density});
  }
  SplitChoice choice = chooseSplits(candidates, tv);

  Selection out;
  out.partsInAll = apks_.size();
  out.obbs = obbs_;
  out.details = details_;
  std::set<std::string> abis;
  for (std::size_t i : choice.chosen) {
    const Split& s = apks_[i];
    out.splits.push_back(s);
    out.splitBytes += s.size;
    abis.insert(s.nativeAbis.begin(), s.nativeAbis.end());
  }
  // A standalone's own manifest may ask for another Android than the first one's.
  if (!out.splits.empty() && out.splits.front().config.kind == SplitKind::standalone) {
    out.details.manifest.minSdkVersion = out.splits.front().minSdkVersion;
  }
  out.details.nativeAbis.assign(abis.begin(), abis.end());
  out.details.size = out.splitBytes;
  for (const auto& obb : obbs_) out.details.size += obb.size;
  out.details.splitsChosen = true;
  out.details.abiSplitsUnmatched = std::move(choice.unmatchedAbis);
  return out;
}

support::Result<std::unique_ptr<support::Reader>> Bundle::readEntry(std::string_view name) const {
  const zip::Entry* entry = archive_.find(name);
  if (entry == nullptr) return support::fail("no entry " + shown(name) + " in the bundle");
  return archive_.openReader(*entry);
}

support::Result<std::unique_ptr<support::Reader>> Bundle::read(const Split& split) const {
  return readEntry(split.entry);
}

support::Result<std::unique_ptr<support::Reader>> Bundle::read(const Obb& obb) const {
  return readEntry(obb.entry);
}

}  // namespace kestrova::apk
