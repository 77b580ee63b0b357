// App bundles fed arbitrary bytes as a whole file: the names, manifests and layouts of
// the APKs inside, and the archive around them. A bundle that opens is one app version
// with one base (or a set of standalones), its expansion files go nowhere but their app's
// folder under plain names, and it stays within its caps. Each TV's choice takes parts of
// the bundle, each once, the base (or one standalone) first, an ABI split only for an ABI
// the TV runs, and adds their sizes right; judge() takes the result. A chosen part read
// through the bundle gives its stated size or an error.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apk/bundle.hpp"
#include "apk/verdict.hpp"
#include "fuzz_check.hpp"

using namespace kestrova;
using namespace kestrova::apk;

namespace {

std::vector<DeviceProfile> televisions() {
  std::vector<DeviceProfile> out(4);
  out[0].abis = {"armeabi-v7a", "armeabi"};
  out[0].density = 213;
  out[0].locales = {"fr-FR"};
  out[0].sdk = 25;
  out[0].freeBytes = 1u << 20;
  out[1].abis = {"arm64-v8a", "armeabi-v7a", "armeabi"};
  out[1].density = 480;
  out[1].locales = {"sr-Latn-RS", "pt-BR"};
  out[1].sdk = 30;
  out[2].abis = {"x86"};
  out[2].density = 640;
  out[2].locales = {"ja-JP"};
  return out;  // and one that says nothing
}

bool plainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '/' || c == '\\') return false;
  }
  return true;
}

// The bytes a reader gives, counted; nothing when it fails.
std::optional<std::uint64_t> readCount(support::Reader& reader) {
  char buf[4096];
  std::uint64_t total = 0;
  for (;;) {
    auto n = reader.read(buf);
    if (!n) return std::nullopt;
    if (*n == 0) return total;
    total += *n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  MemorySource source(input);

  auto kind = recognise(source);
  auto bundle = Bundle::open(source);
  if (!bundle) {
    FUZZ_CHECK(!bundle.error().text().empty(), "an error without words");
    return 0;
  }
  FUZZ_CHECK(kind == FileKind::bundle, "opened what recognise() did not call a bundle");

  const auto& apks = bundle->apks();
  FUZZ_CHECK(!apks.empty() && apks.size() <= kMaxBundleApks, std::to_string(apks.size()));
  bool standalones = apks.front().config.kind == SplitKind::standalone;
  std::size_t bases = 0;
  std::set<std::string> entries;
  for (const auto& s : apks) {
    FUZZ_CHECK(s.package == apks.front().package, s.entry);
    FUZZ_CHECK(s.versionCode == apks.front().versionCode, s.entry);
    FUZZ_CHECK((s.config.kind == SplitKind::standalone) == standalones, s.entry);
    FUZZ_CHECK(s.package.size() <= kMaxIdentityLength, s.entry);
    FUZZ_CHECK(entries.insert(s.entry).second, s.entry);
    if (s.config.kind == SplitKind::base) ++bases;
  }
  FUZZ_CHECK(standalones || bases == 1, std::to_string(bases) + " bases");
  FUZZ_CHECK(bundle->details().manifest.package == apks.front().package, "details");

  std::string folder = std::string(kObbTargetRoot) + apks.front().package + "/";
  for (const auto& obb : bundle->obbs()) {
    FUZZ_CHECK(!entries.contains(obb.entry), "an expansion file taken for an APK: " + obb.entry);
    FUZZ_CHECK(obb.target.starts_with(folder), obb.target);
    FUZZ_CHECK(plainName(obb.target.substr(folder.size())), obb.target);
    FUZZ_CHECK(plainName(apks.front().package), apks.front().package);
  }

  auto tvs = televisions();
  for (const auto& tv : tvs) {
    Selection chosen = bundle->choose(tv);
    FUZZ_CHECK(chosen.partsInAll == apks.size(), "parts in all");
    FUZZ_CHECK(chosen.splits.size() <= apks.size(), "more parts than the bundle has");
    std::uint64_t bytes = 0;
    std::set<std::string> taken;
    for (std::size_t i = 0; i < chosen.splits.size(); ++i) {
      const Split& s = chosen.splits[i];
      FUZZ_CHECK(entries.contains(s.entry), s.entry);
      FUZZ_CHECK(taken.insert(s.entry).second, "taken twice: " + s.entry);
      FUZZ_CHECK(
          (i == 0) == (s.config.kind == SplitKind::base || s.config.kind == SplitKind::standalone),
          s.entry);
      FUZZ_CHECK(s.config.kind != SplitKind::otherConfig, s.entry);
      if (s.config.kind == SplitKind::abi && !tv.abis.empty()) {
        FUZZ_CHECK(std::find(tv.abis.begin(), tv.abis.end(), s.config.abi) != tv.abis.end(),
                   s.entry);
      }
      bytes += s.size;
    }
    FUZZ_CHECK(standalones ? chosen.splits.size() <= 1 : !chosen.splits.empty(), "parts chosen");
    FUZZ_CHECK(bytes == chosen.splitBytes, "sizes added");
    FUZZ_CHECK(chosen.details.splitsChosen, "splitsChosen");
    Verdict v = judge(chosen.details, tv);
    FUZZ_CHECK(v.blocked() == !v.blockedText.empty(), v.blockedText);
    FUZZ_CHECK(v.blocker != Blocker::needsSplits, "the base judged without its parts");
  }

  // The parts one TV takes, read as an install would send them.
  for (const auto& s : bundle->choose(tvs[0]).splits) {
    if (s.size > (4u << 20)) continue;
    auto reader = bundle->read(s);
    if (!reader) continue;
    auto n = readCount(**reader);
    FUZZ_CHECK(!n || *n == s.size, s.entry);
  }
  return 0;
}
