#pragma once

// The details of an APK that the bridge shows and checks before an install: everything
// the manifest says, the label and icon looked up in the resource table, the native
// ABIs, the file's size. The one entry point of apk/ for the rest of the bridge.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apk/manifest.hpp"
#include "apk/source.hpp"
#include "support/error.hpp"

namespace kestrova::apk {

// What a person reads when a file's details cannot be read: damaged, truncated, not an
// APK, or built in a way we do not read.
inline constexpr std::string_view kDetailsUnreadable = "could not read the app’s details";

// The largest icon file we hand out; a larger one counts as no icon.
inline constexpr std::size_t kMaxIconSize = 1u << 20;
// A resource table stored deflated is inflated into memory up to this size; past it the
// label and icon stay unresolved.
inline constexpr std::size_t kMaxInflatedTableSize = 8u << 20;

struct Icon {
  std::string path;       // inside the APK (res/mipmap-xxxhdpi-v4/ic_launcher.png)
  std::string mediaType;  // image/png, image/webp or image/jpeg, from the bytes themselves
  std::string bytes;
};

struct AppDetails {
  std::uint64_t size = 0;
  Manifest manifest;
  // The label and version name as text: the manifest's literal, or the string its
  // reference resolves to. Absent when the manifest has none or it could not be resolved.
  std::optional<std::string> label;
  std::optional<std::string> versionName;
  std::optional<Icon> icon;
  // The folders under lib/ that hold at least one native library (lib/<abi>/<name>.so),
  // in byte order.
  std::vector<std::string> nativeAbis;

  // Set for the parts of a bundle chosen for a TV (Bundle::choose): the base goes with its
  // splits, so judge() takes it for a whole app, not for a piece that needs the others.
  bool splitsChosen = false;
  // Of the parts chosen for a TV that named its ABIs: the ABIs the bundle's ABI splits are
  // for, when the TV runs none of them. Empty otherwise.
  std::vector<std::string> abiSplitsUnmatched;
  // For a bundle's app once its parts for a TV are chosen: how many of how many.
  struct Parts {
    std::size_t chosen = 0;
    std::size_t total = 0;
  };
  std::optional<Parts> parts;
};

// Reads an APK's details. A file that is not a readable APK gives kDetailsUnreadable.
support::Result<AppDetails> inspect(const ByteSource& apk);
// The same for the file at path.
support::Result<AppDetails> inspectFile(const std::string& path);

// The manifest of an APK still arriving, from its first bytes: when the file's first
// entry is AndroidManifest.xml and its data (stored or deflated) lies whole within
// firstBytes. Nothing otherwise, or when the manifest is damaged.
std::optional<Manifest> inspectManifestAtStart(std::string_view firstBytes);

}  // namespace kestrova::apk
