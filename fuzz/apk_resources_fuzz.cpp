// The resource table reader fed arbitrary bytes. Input: two little-endian resource ids
// (the label's and the icon's to look up), then the table. Lookups give a result or an
// error and read nothing outside the table; an icon is a raster file's path, and no
// lookup lists more configurations than the cap.

#include <cstdint>
#include <string>
#include <string_view>

#include "apk/resources.hpp"
#include "fuzz_check.hpp"
#include "support/text.hpp"

using namespace kestrova;
using namespace kestrova::apk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  auto word = [&](std::size_t at) {
    return std::uint32_t(data[at]) | std::uint32_t(data[at + 1]) << 8 |
           std::uint32_t(data[at + 2]) << 16 | std::uint32_t(data[at + 3]) << 24;
  };
  std::uint32_t label = word(0), icon = word(4);
  std::string_view table(reinterpret_cast<const char*>(data) + 8, size - 8);
  MemorySource source(table);
  auto opened = res::Table::open(source);
  if (!opened) return 0;

  for (std::uint32_t id : {label, icon}) {
    if (auto values = opened->values(id)) {
      FUZZ_CHECK(values->size() <= res::kMaxValues, "configurations past the cap");
    }
  }
  (void)opened->text(label);
  if (auto file = opened->icon(icon); file && *file) {
    std::string path = support::asciiLower((*file)->path);
    FUZZ_CHECK(path.ends_with(".png") || path.ends_with(".webp") || path.ends_with(".jpg") ||
                   path.ends_with(".jpeg"),
               (*file)->path);
  }
  return 0;
}
