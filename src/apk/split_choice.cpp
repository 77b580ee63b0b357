/*
 * Classifies split APKs by their split names and chooses which of a bundle's APKs a TV installs.
 * readSplitName tries the ABI table first, then the density buckets, then a language qualifier,
 * and anything left over is otherConfig. parseLocale and the qualifier parser share parseSubtags,
 * which normalizes case and old language codes. chooseSplits first fills the TV's unknown facts
 * with the assumed defaults. It then ranks standalones, or walks each module present and picks
 * that module's ABI, density and language splits.
 */
#include "apk/split_choice.hpp"

#include <algorithm>
#include <set>

namespace kestrova::apk {
namespace {

constexpr std::string_view kConfigPrefix = "config.";
constexpr std::string_view kModuleConfig = ".config.";

// The ABIs a split name can stand for: the qualifier (bundletool writes the ABI's dashes
// as underscores, and keeps x86_64's own) and the ABI as Android names it.
struct AbiQualifier {
  std::string_view qualifier;
  std::string_view abi;
};
constexpr AbiQualifier kAbis[] = {{"armeabi", "armeabi"},     {"armeabi_v7a", "armeabi-v7a"},
                                  {"arm64_v8a", "arm64-v8a"}, {"x86", "x86"},
                                  {"x86_64", "x86_64"},       {"mips", "mips"},
                                  {"mips64", "mips64"},       {"riscv64", "riscv64"}};

struct DensityBucket {
  std::string_view name;
  int dpi;
};
// Android's density buckets (DisplayMetrics).
constexpr DensityBucket kDensities[] = {{"ldpi", 120},   {"mdpi", 160},  {"tvdpi", 213},
                                        {"hdpi", 240},   {"xhdpi", 320}, {"xxhdpi", 480},
                                        {"xxxhdpi", 640}};

bool isAsciiLetters(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}
bool isAsciiDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return out;
}

// Splits at every separator and keeps empty pieces: "pt--BR" gives {"pt", "", "BR"}. An empty text
// gives one empty part, which parseSubtags rejects by its length.
std::vector<std::string_view> subtags(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t at = text.find_first_of(separators);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// language[-script][-region], then anything (a TV's tag) or nothing more (a split's
// qualifier). A region may be written as Android's resource folders write it, "rCA".
std::optional<Locale> parseSubtags(const std::vector<std::string_view>& parts, bool restAllowed) {
  // The language must be two or three ASCII letters; any other first part, an empty one included,
  // means no locale.
  if (parts.empty() || parts[0].size() < 2 || parts[0].size() > 3 || !isAsciiLetters(parts[0]))
    return std::nullopt;
  Locale l;
  l.language = lower(parts[0]);
  // Java once wrote these three with the codes ISO 639 has since withdrawn; Android's
  // resource folders and older TVs still do.
  if (l.language == "iw") l.language = "he";
  if (l.language == "in") l.language = "id";
  if (l.language == "ji") l.language = "yi";
  std::size_t i = 1;
  if (i < parts.size() && parts[i].size() == 4 && isAsciiLetters(parts[i])) {
    l.script = lower(parts[i]);
    // Title-cases the script: "LATN" becomes "latn", then "Latn".
    l.script[0] = upper(l.script.substr(0, 1))[0];
    ++i;
  }
  if (i < parts.size()) {
    std::string_view r = parts[i];
    // Drops the r of the resource folders' form, so "rCA" becomes "CA". A three-character part
    // that is neither this form nor three digits is left unconsumed.
    if (r.size() == 3 && (r[0] == 'r' || r[0] == 'R') && isAsciiLetters(r.substr(1)))
      r.remove_prefix(1);
    if ((r.size() == 2 && isAsciiLetters(r)) || (r.size() == 3 && isAsciiDigits(r))) {
      l.region = upper(r);
      ++i;
    }
  }
  // A leftover part rejects a split qualifier but is ignored in a TV's tag. "en-US-POSIX" parses
  // as {en, "", US} for parseLocale, while the qualifier "fr-xyz" gives nothing.
  if (i < parts.size() && !restAllowed) return std::nullopt;
  return l;
}

// A language split's qualifier: "fr", "pt_BR", "pt-BR", "fr-rCA", "b+sr+Latn".
std::optional<Locale> parseLanguageQualifier(std::string_view q) {
  // The b+ form separates its subtags only with "+": "b+sr+Latn" gives {"sr", "Latn"}. Other
  // qualifiers accept an underscore or a dash.
  if (q.starts_with("b+")) return parseSubtags(subtags(q.substr(2), "+"), false);
  return parseSubtags(subtags(q, "_-"), false);
}

// The language must be equal, but an empty script or region in the split matches any of the TV's.
// So "pt" matches a TV's pt-BR, while "pt-BR" does not match pt-PT.
bool matches(const Locale& split, const Locale& tv) {
  return split.language == tv.language && (split.script.empty() || split.script == tv.script) &&
         (split.region.empty() || split.region == tv.region);
}

// The index among densities of the one a TV at dpi takes: the smallest at or above it,
// else the largest below.
std::optional<std::size_t> bestDensity(const std::vector<int>& densities, int dpi) {
  // With densities {240, 480, 640} and a TV at 320, 480 is the smallest at or above it. At 700
  // nothing is above, so 640, the largest below, wins. Empty input gives nothing, and ties keep
  // the first index.
  std::optional<std::size_t> above, below;
  for (std::size_t i = 0; i < densities.size(); ++i) {
    int d = densities[i];
    if (d >= dpi && (!above || d < densities[*above])) above = i;
    if (d < dpi && (!below || d > densities[*below])) below = i;
  }
  return above ? above : below;
}

struct TvFacts {
  std::vector<std::string> abis;
  bool abisKnown = false;
  int density = kAssumedDensity;
  std::vector<Locale> locales;
};

TvFacts factsOf(const DeviceProfile& tv) {
  TvFacts f;
  // An empty ABI list counts as unknown; abisKnown later decides whether a miss is reported.
  f.abisKnown = !tv.abis.empty();
  if (f.abisKnown) {
    f.abis = tv.abis;
  } else {
    f.abis.assign(std::begin(kAssumedAbis), std::end(kAssumedAbis));
  }
  // A density of zero or below is treated as unreported.
  if (tv.density && *tv.density > 0) f.density = *tv.density;
  for (const auto& tag : tv.locales) {
    if (auto l = parseLocale(tag)) f.locales.push_back(std::move(*l));
  }
  // When no tag parses, the assumed locale stands in for the TV's.
  if (f.locales.empty()) f.locales.push_back(*parseLocale(kAssumedLocale));
  return f;
}

// Gives the ABI's position in the TV's order, best first. An ABI the TV lacks gives
// tv.abis.size(), which callers compare against to detect no match.
std::size_t abiRank(const TvFacts& tv, std::string_view abi) {
  return static_cast<std::size_t>(std::find(tv.abis.begin(), tv.abis.end(), abi) - tv.abis.begin());
}

SplitChoice chooseStandalone(const std::vector<SplitCandidate>& c, const TvFacts& tv) {
  SplitChoice out;
  // Rank each: the TV's ABI order for the best of its native code, one past the TV's
  // ABIs for no native code (runs anywhere), nothing when none of its code runs.
  std::vector<std::size_t> fitting;
  std::size_t bestRank = SIZE_MAX;
  std::set<std::string> offered;
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (c[i].config.kind != SplitKind::standalone) continue;
    // A standalone without native code ranks just past every TV ABI, so any matching one beats it.
    // One whose ABIs all miss keeps SIZE_MAX and is skipped. For a TV with {arm64-v8a,
    // armeabi-v7a}, an armeabi-v7a standalone ranks 1 and one without lib ranks 2.
    std::size_t rank = c[i].nativeAbis.empty() ? tv.abis.size() : SIZE_MAX;
    for (const auto& abi : c[i].nativeAbis) {
      offered.insert(abi);
      rank = std::min(rank, abiRank(tv, abi) < tv.abis.size() ? abiRank(tv, abi) : SIZE_MAX);
    }
    if (rank == SIZE_MAX) continue;
    // A better rank restarts the list and an equal one joins it, so fitting holds every standalone
    // tied at the best rank, in candidate order.
    if (rank < bestRank) {
      fitting.clear();
      bestRank = rank;
    }
    if (rank == bestRank) fitting.push_back(i);
  }
  // When nothing fits and the TV named its ABIs, the offered ABIs are reported and nothing is
  // chosen. With assumed ABIs, the first standalone is taken anyway.
  if (fitting.empty()) {
    if (tv.abisKnown) {
      out.unmatchedAbis.assign(offered.begin(), offered.end());
    } else {
      for (std::size_t i = 0; i < c.size(); ++i) {
        if (c[i].config.kind == SplitKind::standalone) {
          out.chosen.push_back(i);
          break;
        }
      }
    }
    return out;
  }
  // Only standalones whose file names gave a density compete by density. When none did, the first
  // fitting one is taken.
  std::vector<int> densities;
  std::vector<std::size_t> withDensity;
  for (std::size_t i : fitting) {
    if (c[i].densityHint) {
      densities.push_back(*c[i].densityHint);
      withDensity.push_back(i);
    }
  }
  auto best = bestDensity(densities, tv.density);
  out.chosen.push_back(best ? withDensity[*best] : fitting.front());
  return out;
}

}  // namespace

std::string_view splitKindName(SplitKind kind) {
  switch (kind) {
    case SplitKind::base:
      return "base";
    case SplitKind::feature:
      return "feature";
    case SplitKind::abi:
      return "abi";
    case SplitKind::density:
      return "density";
    case SplitKind::language:
      return "language";
    case SplitKind::otherConfig:
      return "other_config";
    case SplitKind::standalone:
      return "standalone";
  }
  return "";
}

std::optional<Locale> parseLocale(std::string_view tag) {
  return parseSubtags(subtags(tag, "_-"), true);
}

SplitConfig readSplitName(const std::optional<std::string>& splitName) {
  SplitConfig c;
  if (!splitName) return c;
  std::string_view name = *splitName;
  std::string_view qualifier;
  if (name.starts_with(kConfigPrefix)) {
    qualifier = name.substr(kConfigPrefix.size());
  } else if (std::size_t at = name.find(kModuleConfig); at != std::string_view::npos && at > 0) {
    c.module = std::string(name.substr(0, at));
    qualifier = name.substr(at + kModuleConfig.size());
  } else {
    c.kind = SplitKind::feature;
    c.module = std::string(name);
    return c;
  }
  for (const auto& a : kAbis) {
    if (qualifier == a.qualifier) {
      c.kind = SplitKind::abi;
      c.abi = std::string(a.abi);
      return c;
    }
  }
  for (const auto& d : kDensities) {
    if (qualifier == d.name) {
      c.kind = SplitKind::density;
      c.density = d.dpi;
      return c;
    }
  }
  if (auto l = parseLanguageQualifier(qualifier)) {
    c.kind = SplitKind::language;
    c.locale = std::move(*l);
    return c;
  }
  // A qualifier that is neither an ABI, a density nor a language stays in its module as
  // otherConfig, which chooseSplits never takes.
  c.kind = SplitKind::otherConfig;
  return c;
}

// Uses the file name without its folder and last extension. "standalone-arm64_v8a_xxhdpi.apk" ends
// in "hdpi" and "xhdpi" too, but an 'x' precedes those, so only "_xxhdpi" qualifies and gives 480.
// A stem that is just "hdpi" gives nothing.
std::optional<int> densityInFileName(std::string_view entryName) {
  std::size_t slash = entryName.rfind('/');
  std::string_view file = slash == std::string_view::npos ? entryName : entryName.substr(slash + 1);
  std::size_t dot = file.rfind('.');
  std::string_view stem = file.substr(0, dot);
  for (const auto& d : kDensities) {
    if (stem.size() > d.name.size() && stem.ends_with(d.name)) {
      char before = stem[stem.size() - d.name.size() - 1];
      if (before == '_' || before == '-') return d.dpi;
    }
  }
  return std::nullopt;
}

SplitChoice chooseSplits(const std::vector<SplitCandidate>& c, const DeviceProfile& device) {
  TvFacts tv = factsOf(device);
  // A single non-standalone candidate makes this a split set, and in a split set no standalone is
  // ever chosen.
  bool splitSet = std::any_of(c.begin(), c.end(), [](const SplitCandidate& s) {
    return s.config.kind != SplitKind::standalone;
  });
  if (!splitSet) return chooseStandalone(c, tv);

  SplitChoice out;
  std::optional<std::size_t> base;
  // Modules are base plus each feature present. Configuration splits of any other module are never
  // examined, so they stay out. Only the first base candidate is kept.
  std::set<std::string, std::less<>> modules = {"base"};
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (c[i].config.kind == SplitKind::base && !base) base = i;
    if (c[i].config.kind == SplitKind::feature) modules.insert(c[i].config.module);
  }
  std::vector<bool> take(c.size(), false);
  std::set<std::string> unmatched;
  for (const auto& module : modules) {
    // This module's configuration splits, by kind.
    std::vector<std::size_t> abis, densities;
    std::vector<int> dpis;
    for (std::size_t i = 0; i < c.size(); ++i) {
      const SplitConfig& s = c[i].config;
      if (s.module != module) continue;
      if (s.kind == SplitKind::abi) abis.push_back(i);
      if (s.kind == SplitKind::density) {
        densities.push_back(i);
        dpis.push_back(s.density);
      }
      // Each language split is judged on its own, and every one matching any TV locale is taken.
      if (s.kind == SplitKind::language) {
        take[i] = std::any_of(tv.locales.begin(), tv.locales.end(),
                              [&](const Locale& l) { return matches(s.locale, l); });
      }
    }
    std::optional<std::size_t> abi;
    // Keeps the split whose ABI comes earliest in the TV's order. With the assumed {armeabi-v7a,
    // armeabi, arm64-v8a}, a module with arm64_v8a and armeabi_v7a splits takes armeabi-v7a.
    for (std::size_t i : abis) {
      if (abiRank(tv, c[i].config.abi) < tv.abis.size() &&
          (!abi || abiRank(tv, c[i].config.abi) < abiRank(tv, c[*abi].config.abi))) {
        abi = i;
      }
    }
    if (abi) {
      take[*abi] = true;
    } else if (!abis.empty() && tv.abisKnown) {
      for (std::size_t i : abis) unmatched.insert(c[i].config.abi);
    }
    // Density is chosen separately for each module, from that module's own buckets only.
    if (auto d = bestDensity(dpis, tv.density)) take[densities[*d]] = true;
  }
  // The base is pushed first, and the loop below skips it because its kind is neither feature nor
  // taken, so it appears once.
  if (base) out.chosen.push_back(*base);
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (c[i].config.kind == SplitKind::feature || take[i]) out.chosen.push_back(i);
  }
  out.unmatchedAbis.assign(unmatched.begin(), unmatched.end());
  return out;
}

}  // namespace kestrova::apk
