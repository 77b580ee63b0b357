#pragma once

// Whether a TV can take an app, judged before a byte of it is sent: the failures people
// meet most when they sideload to a Fire TV are knowable from the app's manifest and the
// TV's facts, and each would otherwise cost a whole transfer and then a refusal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apk/device.hpp"
#include "apk/inspect.hpp"

namespace kestrova::apk {

// What stops an install before it starts.
enum class Blocker {
  olderSdk,        // the app needs a newer Android than the TV's
  noMatchingAbi,   // native code for no processor the TV runs
  tooLarge,        // more than the TV's free space
  newerInstalled,  // a newer version is installed (the install replaces, never downgrades)
  splitAlone,      // one piece of a split app, uploaded on its own
  needsSplits,     // a base that cannot be installed without its pieces
  noSplitForAbi,   // a bundle whose native code comes in parts for other processors only
};

// What a person should know, but which does not stop the install.
enum class Note {
  notForTv,          // no TV launcher: the Fire TV home will not show it
  noLauncher,        // no launcher at all: nothing to open
  sameVersion,       // this very version is installed already
  needsTouchscreen,  // it asks for a touchscreen
  littleSpaceLeft,   // the TV will be nearly full afterwards
};

std::string_view blockerName(Blocker blocker);  // "older_sdk", as the page reads it
std::string_view noteName(Note note);

struct Verdict {
  std::optional<Blocker> blocker;  // the first that applies, if any
  std::string blockedText;         // what it means and what to do
  std::vector<Note> notes;
  std::vector<std::string> noteTexts;
  // "New app", "Update from 1.2 to 1.3", "Version 1.3 again", or "Downgrade …"; empty
  // when the TV did not say whether it has the app.
  std::string change;
  bool blocked() const { return blocker.has_value(); }
};

// The free space under which the TV counts as nearly full after an install.
inline constexpr std::uint64_t kLittleSpaceLeft = 500ull << 20;

// Judges app against device. Facts the TV did not give are not judged on: the bridge never
// refuses an install on what it does not know. The parts of a bundle chosen for the TV
// (Bundle::choose) are judged as one app: minimum Android from the base, native code
// from the parts chosen, their bytes together against the free space.
Verdict judge(const AppDetails& app, const DeviceProfile& device);

// Bytes as a person reads them: "12.3 MB", "1.2 GB".
std::string sizeText(std::uint64_t bytes);

}  // namespace kestrova::apk
