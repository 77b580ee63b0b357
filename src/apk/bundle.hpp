#pragma once

// Split apps as the stores hand them out: a ZIP of APKs. bundletool's .apks (toc.pb and
// splits/*.apk, or a standalone set), the .xapk (manifest.json, the APKs, expansion
// files under Android/obb/<package>/), APKMirror's .apkm (info.json, base.apk,
// split_config.*.apk) and a plain ZIP of APKs are all read alike: by what the APKs in them
// say of themselves, never by the bundle's file names or its own index files.
//
//   recognise(file)          a single APK (today's road) or a bundle, from the ZIP's names
//   Bundle::open(file)       every APK of the bundle read and checked, or a clear refusal
//   bundle.choose(tv)        the parts for one TV, with details that judge() takes
//   bundle.read(split)       the part's bytes, streamed, for install-write -S split.size
//
// Refusals carry their own kinds: bundleProtected (encrypted entries), bundleWithoutBase,
// bundleMismatch (APKs of other apps or versions, two bases, one split twice),
// zipWithoutApk, malformed (an APK that cannot be read, an expansion file that would land
// outside its app's folder, a bundle past the caps below), notAPK (no ZIP at all).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apk/device.hpp"
#include "apk/inspect.hpp"
#include "apk/source.hpp"
#include "apk/split_choice.hpp"
#include "apk/zip.hpp"
#include "support/error.hpp"
#include "support/io.hpp"

namespace kestrova::apk {

inline constexpr std::string_view kNotApkOrBundle =
    "This file is neither an APK nor an app bundle.";
inline constexpr std::string_view kZipWithoutApk =
    "This ZIP file holds no APK, so there is no app in it to install.";
inline constexpr std::string_view kBundleProtected =
    "This bundle is protected: its parts are encrypted, and only the store’s own app can open "
    "it. Download the app as an unprotected bundle or as a single APK instead.";
inline constexpr std::string_view kBundleWithoutBase =
    "This bundle has no base APK, the part that every other part of the app builds on. "
    "Download the whole bundle again.";
inline constexpr std::string_view kBundleMismatch =
    "The APKs in this bundle are not the parts of one app version, so they cannot be installed "
    "together: ";
inline constexpr std::string_view kBundlePartUnreadable = "Could not read a part of this bundle: ";
inline constexpr std::string_view kBundleObbOutside =
    "This bundle would write an expansion file outside its app’s folder, which no real app "
    "does; the bridge will not install it: ";
inline constexpr std::string_view kBundleTooBig =
    "This bundle is larger than any app the bridge knows: ";

// At most this many APKs in a bundle: an app with every language split for each of its
// feature modules has a few hundred.
inline constexpr std::size_t kMaxBundleApks = 4096;
// What a bundle's description keeps of its APKs in all (entry names, split names, version
// texts, native ABIs): far above any real app, and small beside the memory of the PC.
inline constexpr std::size_t kMaxBundleDescription = 16u << 20;
// The longest package or split name: Android keeps each as a file or folder name (the
// app's data folder, split_<name>.apk), and no file system it runs on takes a longer one.
inline constexpr std::size_t kMaxIdentityLength = 255;

// Where a bundle keeps expansion files, and where Android wants them on the TV.
inline constexpr std::string_view kObbFolder = "Android/obb/";
inline constexpr std::string_view kObbTargetRoot = "/sdcard/Android/obb/";

enum class FileKind {
  apk,     // AndroidManifest.xml at the ZIP's root: one APK, installed as it is
  bundle,  // APKs inside (names ending .apk at any depth)
};

// Tells by the ZIP's names alone (its central directory; nothing else is read). A file
// that is no ZIP is notAPK; a ZIP that is neither is zipWithoutApk.
support::Result<FileKind> recognise(const ByteSource& file);

// One APK of a bundle.
struct Split {
  std::string entry;             // its name in the bundle ("splits/base-xxhdpi.apk")
  std::uint16_t method = 0;      // zip::kStored or zip::kDeflated
  std::uint64_t storedSize = 0;  // bytes it takes in the bundle
  std::uint64_t size = 0;        // bytes of the APK itself: what is sent to the TV
  // What its manifest says.
  std::string package;
  std::int64_t versionCode = 0;
  std::optional<std::string> splitName;
  bool isSplitRequired = false;
  std::string minSdkVersion;
  std::vector<std::string> nativeAbis;  // lib/<abi>/ folders with libraries, in byte order
  // What it is for, from its split name (standalones: from where the bundle keeps them).
  SplitConfig config;
};

// An expansion file, copied beside the app rather than installed.
struct Obb {
  std::string entry;   // "Android/obb/com.example.game/main.7.com.example.game.obb"
  std::string target;  // "/sdcard/Android/obb/com.example.game/main.7.com.example.game.obb"
  std::uint64_t size = 0;
};

// The parts of a bundle for one TV.
struct Selection {
  std::vector<Split> splits;     // what install-multiple sends: the base (or the standalone) first
  std::uint64_t splitBytes = 0;  // their sizes added up
  std::size_t partsInAll = 0;    // the APKs the bundle offers ("3 of 11 parts for this TV")
  std::vector<Obb> obbs;         // every expansion file, for the app's folder on the TV
  // The whole app as judge() sees it: the base's manifest, label, version and icon; the
  // native ABIs of every chosen part; as size, the chosen parts and the expansion files
  // (they land on the same storage on a Fire TV); splitsChosen set.
  AppDetails details;
};

class Bundle {
 public:
  // Reads every APK of the bundle (its manifest, and the base's label and icon) and checks
  // that they are the parts of one app version. The file must outlive the bundle.
  // A bundle of split APKs leaves any standalones aside: they are for devices without
  // split support (before Android 5), and every Fire TV has it. A bundle of standalones
  // only (bundletool's standalone set) is read as a choice of whole APKs.
  static support::Result<Bundle> open(const ByteSource& file);

  Bundle(Bundle&&) noexcept = default;
  Bundle& operator=(Bundle&&) noexcept = default;
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;

  // Every APK it offers in the bundle's own order: the split set (the base among them),
  // or the standalones.
  const std::vector<Split>& apks() const { return apks_; }
  const std::vector<Obb>& obbs() const { return obbs_; }
  // The app as its base says (or its first standalone): label, version, icon.
  const AppDetails& details() const { return details_; }

  // The parts for tv; see chooseSplits for the rules and what is assumed of facts the TV
  // did not give. No split fits when the TV names its ABIs and the bundle has native code
  // for none of them: details.abiSplitsUnmatched then says so, and judge() blocks.
  Selection choose(const DeviceProfile& tv) const;

  // A part's bytes, streamed: stored ones straight from the file, deflated ones inflated
  // on the way through fixed buffers. The end (a read of 0) comes only once the size
  // and CRC-32 proved right. Each reader may live on after the bundle, not after the file.
  support::Result<std::unique_ptr<support::Reader>> read(const Split& split) const;
  support::Result<std::unique_ptr<support::Reader>> read(const Obb& obb) const;

 private:
  explicit Bundle(zip::Archive archive) : archive_(std::move(archive)) {}
  support::Result<std::unique_ptr<support::Reader>> readEntry(std::string_view name) const;

  zip::Archive archive_;
  std::vector<Split> apks_;
  std::vector<Obb> obbs_;
  AppDetails details_;
};

}  // namespace kestrova::apk
