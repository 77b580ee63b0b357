// The compiled XML walker and the manifest reader fed arbitrary bytes. Elements start one
// level below the last open one and end at the level open, never deeper than the cap;
// their attributes resolve to strings or to errors, never to a read outside the
// document. A manifest that reads has a package and lists within their caps.

#include <cstdint>
#include <string>
#include <string_view>

#include "apk/binary_xml.hpp"
#include "apk/manifest.hpp"
#include "fuzz_check.hpp"

using namespace kestrova;
using namespace kestrova::apk;

namespace {

class Checker final : public xml::Visitor {
 public:
  support::Status startElement(const xml::Element& e, const StringPool& strings) override {
    FUZZ_CHECK(e.depth == depth_ + 1, "start at depth " + std::to_string(e.depth));
    FUZZ_CHECK(e.depth <= xml::kMaxDepth, "depth past the cap");
    depth_ = e.depth;
    (void)strings.at(e.name);
    for (const auto& a : e.attributes) {
      auto name = strings.at(a.name);
      if (name) FUZZ_CHECK(name->size() <= 4 * kMaxStringLength, "string length");
      if (a.type == xml::kTypeString) (void)strings.at(a.data);
    }
    return {};
  }
  support::Status endElement(std::size_t depth) override {
    FUZZ_CHECK(depth == depth_ && depth > 0, "end at depth " + std::to_string(depth));
    --depth_;
    return {};
  }

 private:
  std::size_t depth_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Checker checker;
  (void)xml::walkXml(input, checker);

  if (auto m = parseManifest(input)) {
    FUZZ_CHECK(!m->package.empty(), "package");
    FUZZ_CHECK(m->launchableActivities.size() <= kMaxListed, "activities");
    FUZZ_CHECK(m->requiredFeatures.size() <= kMaxListed, "features");
    for (const auto& a : m->launchableActivities) {
      FUZZ_CHECK(a.leanback || a.launcher, a.name);
      FUZZ_CHECK(!a.name.empty(), "activity without a name");
    }
  } else {
    FUZZ_CHECK(!m.error().text().empty(), "an error without a text");
  }
  return 0;
}
