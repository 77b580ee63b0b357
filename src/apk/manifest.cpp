/*
 * Turns a compiled binary-XML AndroidManifest.xml into a Manifest. parseManifest runs xml::walkXml
 * with a ManifestVisitor, which fills its manifest field as element start and end events arrive,
 * then rejects a result with no package. The visitor knows where it is by element depth and a few
 * flags: the root <manifest> is at depth 1; uses-sdk, uses-feature and the first application are
 * at depth 2; activities are at 3, intent-filters at 4, and their actions and categories at 5.
 * Attributes are found by Android resource id first and by name second, and typed readers turn
 * each one into text, a number, a boolean, an SDK level or a text-or-reference. The first
 * string-pool failure is remembered and returned as startElement's status.
 */
#include "apk/manifest.hpp"

#include <algorithm>
#include <charconv>

#include "apk/binary_xml.hpp"

namespace kestrova::apk {

namespace {

constexpr std::string_view kAndroidNamespace = "http://schemas.android.com/apk/res/android";
constexpr std::string_view kActionMain = "android.intent.action.MAIN";
constexpr std::string_view kCategoryLauncher = "android.intent.category.LAUNCHER";
constexpr std::string_view kCategoryLeanbackLauncher = "android.intent.category.LEANBACK_LAUNCHER";

// Decimal or 0x-prefixed hex text, as a number attribute written as a string.
std::optional<std::int64_t> parseNumber(std::string_view text) {
  // Example: "0x1A" loses its prefix and parses as 26 in base 16; "12abc" fails because from_chars
  // stops before the end; "" and a bare "0x" fail on the empty check, which runs after the prefix
  // is removed.
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

class ManifestVisitor final : public xml::Visitor {
 public:
  Manifest manifest;

  support::Status startElement(const xml::Element& element, const StringPool& strings) override {
    // The pool pointer is refreshed for every element because the helpers read names and values
    // through it. element_ is set only during this call and cleared before returning, so find()
    // works only inside startElement.
    strings_ = &strings;
    auto name = string(element.name);
    if (!name) return failed();
    std::size_t depth = element.depth;
    element_ = &element;

    if (depth == 1) {
      if (*name != "manifest")
        return support::fail("manifest: the root element is <" + *name + ">");
      readManifest();
    } else if (depth == 2 && *name == "uses-sdk") {
      readUsesSdk();
    } else if (depth == 2 && *name == "uses-feature") {
      readUsesFeature();
    } else if (depth == 2 && *name == "application" && !seenApplication_) {
      seenApplication_ = true;
      inApplication_ = true;
      manifest.label = textOrReference(find(attr::kLabel, "label"));
      manifest.icon = textOrReference(find(attr::kIcon, "icon"));
    } else if (depth == 3 && inApplication_ && (*name == "activity" || *name == "activity-alias")) {
      // An activity without a name sets no activity_, so its intent-filters and their actions are
      // skipped as well.
      startActivity(*name == "activity-alias");
    } else if (depth == 4 && activity_ && *name == "intent-filter") {
      filter_ = Filter{};
    } else if (depth == 5 && filter_ && (*name == "action" || *name == "category")) {
      auto value = text(find(attr::kName, "name"));
      // value is an optional string, and comparing an absent one with a constant is false, so an
      // action or category without a name sets nothing.
      if (*name == "action" && value == kActionMain) filter_->main = true;
      if (*name == "category" && value == kCategoryLauncher) filter_->launcher = true;
      if (*name == "category" && value == kCategoryLeanbackLauncher) filter_->leanback = true;
    }
    element_ = nullptr;
    // Reports the first string-pool failure any helper met while reading this element, so a bad
    // index becomes an error instead of a silent skip.
    return failed();
  }

  support::Status endElement(std::size_t depth) override {
    if (depth == 4 && filter_) {
      // MAIN and the category must share one intent-filter, as a launcher's query asks.
      activity_->leanback |= filter_->main && filter_->leanback;
      activity_->launcher |= filter_->main && filter_->launcher;
      filter_.reset();
    } else if (depth == 3 && activity_) {
      // An activity is kept only if some filter made it launchable, and only the first kMaxListed
      // such activities are kept; later ones are dropped without error.
      if ((activity_->leanback || activity_->launcher) &&
          manifest.launchableActivities.size() < kMaxListed) {
        manifest.launchableActivities.push_back(std::move(*activity_));
      }
      activity_.reset();
    } else if (depth == 2) {
      // Every depth-2 end clears the flag; it is only ever set between the first application's
      // start and this end.
      inApplication_ = false;
    }
    return {};
  }

 private:
  struct Filter {
    bool main = false;
    bool launcher = false;
    bool leanback = false;
  };

  support::Status failed() const {
    if (error_) return std::unexpected(*error_);
    return {};
  }

  // Only the first failure is stored in error_, so later ones cannot replace it; the caller gets
  // nothing here, and the error leaves through failed().
  std::optional<std::string> string(std::uint32_t index) {
    auto s = strings_->at(index);
    if (!s) {
      if (!error_) error_ = s.error();
      return std::nullopt;
    }
    return std::move(*s);
  }

  // The attribute of the current element with that resource id; failing that, one the
  // resource map gives no id whose name (in the android namespace, or none) matches.
  const xml::Attribute* find(std::uint32_t id, std::string_view name) {
    for (const auto& a : element_->attributes) {
      if (a.resourceId == id) return &a;
    }
    // The name fallback skips every attribute that carries a resource id, so an attribute with
    // some other id is never matched by its name.
    return findByName(name, true);
  }

  const xml::Attribute* findByName(std::string_view name, bool androidNamespace) {
    for (const auto& a : element_->attributes) {
      if (a.resourceId != 0) continue;
      auto s = strings_->at(a.name);
      if (!s || *s != name) continue;
      // An attribute with no namespace matches by name alone; with androidNamespace false, as for
      // package and split, a namespaced one never matches.
      if (a.ns == xml::kNoString) return &a;
      auto ns = strings_->at(a.ns);
      if (androidNamespace && ns && *ns == kAndroidNamespace) return &a;
    }
    return nullptr;
  }

  std::optional<std::string> text(const xml::Attribute* a) {
    if (a == nullptr) return std::nullopt;
    // A typed string uses data as its pool index; any other type falls back to the raw value
    // string, if the attribute kept one.
    if (a->type == xml::kTypeString) return string(a->data);
    if (a->rawValue != xml::kNoString) return string(a->rawValue);
    return std::nullopt;
  }

  std::optional<std::int64_t> integer(const xml::Attribute* a) {
    if (a == nullptr) return std::nullopt;
    if (a->type == xml::kTypeIntDec || a->type == xml::kTypeIntHex ||
        a->type == xml::kTypeIntBoolean) {
      // The 32 bits are taken as signed, so 0xffffffff gives -1; a value given as text goes
      // through parseNumber instead.
      return static_cast<std::int32_t>(a->data);
    }
    if (auto t = text(a)) return parseNumber(*t);
    return std::nullopt;
  }

  std::optional<bool> boolean(const xml::Attribute* a) {
    if (a == nullptr) return std::nullopt;
    if (a->type == xml::kTypeIntBoolean || a->type == xml::kTypeIntDec ||
        a->type == xml::kTypeIntHex) {
      // Any nonzero number counts as true, whether it was typed as a boolean or as an integer.
      return a->data != 0;
    }
    // A reference (@bool/x) would need the resource table; Android's default then holds.
    if (a->type == xml::kTypeReference || a->type == xml::kTypeDynamicReference)
      return std::nullopt;
    auto t = text(a);
    // Only the exact texts "true" and "false" count; an absent or other text leaves the caller's
    // default in force.
    if (t == "true") return true;
    if (t == "false") return false;
    return std::nullopt;
  }

  std::optional<TextOrReference> textOrReference(const xml::Attribute* a) {
    if (a == nullptr) return std::nullopt;
    if (a->type == xml::kTypeReference || a->type == xml::kTypeDynamicReference) {
      // @null
      if (a->data == 0) return std::nullopt;
      // A reference keeps its text empty and its resource id in reference, to be resolved later
      // against the resource table.
      return TextOrReference{{}, a->data};
    }
    if (auto t = text(a)) return TextOrReference{std::move(*t), 0};
    return std::nullopt;
  }

  // An SDK level: a number, or a codename kept as written.
  std::optional<std::string> sdkLevel(const xml::Attribute* a) {
    if (a == nullptr) return std::nullopt;
    if (a->type == xml::kTypeIntDec || a->type == xml::kTypeIntHex) {
      // A numeric level becomes signed decimal text; a string value keeps a codename such as "Q"
      // as written.
      return std::to_string(static_cast<std::int32_t>(a->data));
    }
    return text(a);
  }

  void readManifest() {
    if (auto p = text(findByName("package", false))) manifest.package = std::move(*p);
    if (auto s = text(findByName("split", false))) manifest.split = std::move(*s);
    // Example: versionCodeMajor 1 and versionCode 5 give (1 << 32) | 5 = 4294967301. Each part is
    // cut to 32 unsigned bits first, so a versionCode of -1 fills only the low half, and a missing
    // part counts as 0.
    std::uint64_t low =
        static_cast<std::uint32_t>(integer(find(attr::kVersionCode, "versionCode")).value_or(0));
    std::uint64_t high = static_cast<std::uint32_t>(
        integer(find(attr::kVersionCodeMajor, "versionCodeMajor")).value_or(0));
    manifest.versionCode = static_cast<std::int64_t>(high << 32 | low);
    manifest.versionName = textOrReference(find(attr::kVersionName, "versionName"));
    manifest.isSplitRequired =
        boolean(find(attr::kIsSplitRequired, "isSplitRequired")).value_or(false);
    if (auto types = text(find(attr::kRequiredSplitTypes, "requiredSplitTypes"))) {
      std::string_view rest = *types;
      // Example: " abi, density ,," yields "abi" and "density"; pieces that are empty after
      // trimming spaces are skipped, and the list stops growing at kMaxListed.
      while (!rest.empty()) {
        std::size_t comma = rest.find(',');
        std::string_view one = rest.substr(0, comma);
        while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
        while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
        if (!one.empty() && manifest.requiredSplitTypes.size() < kMaxListed) {
          manifest.requiredSplitTypes.emplace_back(one);
        }
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    }
  }

  void readUsesSdk() {
    if (auto min = sdkLevel(find(attr::kMinSdkVersion, "minSdkVersion")))
      manifest.minSdkVersion = *min;
    if (auto target = sdkLevel(find(attr::kTargetSdkVersion, "targetSdkVersion"))) {
      manifest.targetSdkVersion = *target;
    }
  }

  void readUsesFeature() {
    // A feature counts unless required reads as false; an absent or unreadable required value
    // counts as required.
    if (!boolean(find(attr::kRequired, "required")).value_or(true)) return;
    auto name = text(find(attr::kName, "name"));
    if (name && !name->empty()) {
      if (manifest.requiredFeatures.size() < kMaxListed) manifest.requiredFeatures.push_back(*name);
    } else if (auto gl = integer(find(attr::kGlEsVersion, "glEsVersion"))) {
      auto version = static_cast<std::uint32_t>(*gl);
      manifest.glEsVersion = std::max(manifest.glEsVersion.value_or(0), version);
    }
  }

  void startActivity(bool alias) {
    auto name = text(find(attr::kName, "name"));
    if (!name || name->empty()) return;
    activity_ = LaunchableActivity{};
    // The name is resolved against the package read from the root element, which always comes
    // before any activity.
    activity_->name = resolveClassName(manifest.package, *name);
    activity_->alias = alias;
    activity_->enabled = boolean(find(attr::kEnabled, "enabled"));
    activity_->exported = boolean(find(attr::kExported, "exported"));
  }

  const StringPool* strings_ = nullptr;
  const xml::Element* element_ = nullptr;
  std::optional<support::Error> error_;
  bool seenApplication_ = false;
  bool inApplication_ = false;
  std::optional<LaunchableActivity> activity_;
  std::optional<Filter> filter_;
};

}  // namespace

std::string resolveClassName(std::string_view package, std::string_view name) {
  // Examples with package "com.ex": ".Main" and "Main" both give "com.ex.Main", while
  // "org.other.Main" stays as written.
  if (name.starts_with('.')) return std::string(package) + std::string(name);
  if (name.find('.') == std::string_view::npos)
    return std::string(package) + "." + std::string(name);
  return std::string(name);
}

support::Result<Manifest> parseManifest(std::string_view document) {
  ManifestVisitor visitor;
  if (auto r = xml::walkXml(document, visitor); !r) return std::unexpected(r.error());
  // A walk that succeeds still fails here when the root had no package attribute or an empty one.
  if (visitor.manifest.package.empty()) return support::fail("manifest: no package name");
  return std::move(visitor.manifest);
}

}  // namespace kestrova::apk
