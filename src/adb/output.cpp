#include "adb/output.hpp"

#include "support/text.hpp"

namespace kestrova::adb {
namespace {

constexpr std::size_t kCleanLimit = 500;

}  // namespace

std::size_t limitedOutput::Write(std::string_view p) {
  std::size_t room = kOutputCap > text.size() ? kOutputCap - text.size() : 0;
  if (room > 0) text.append(p.substr(0, room));
  if (p.size() > room) truncated = true;
  return p.size();
}

std::string limitedOutput::String() const {
  if (!truncated) return text;
  return text + std::string(kOutputTruncated);
}

std::string cleanOutput(std::string_view text) {
  std::string joined;
  for (auto piece : support::fields(text)) {
    if (!joined.empty()) joined += ' ';
    joined.append(piece);
  }
  if (joined.size() <= kCleanLimit) return joined;
  // The cut counts bytes and may split a character; the JSON writer shows such a byte
  // as U+FFFD.
  joined.resize(kCleanLimit);
  joined.append(support::kEllipsis);
  return joined;
}

}  // namespace kestrova::adb
