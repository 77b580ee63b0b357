#include "adb/client/sync.hpp"

namespace kestrova::adb::client::sync {
namespace {

constexpr std::string_view kUnexpected =
    "the Fire TV answered the file transfer with something unexpected";

std::uint32_t get32(std::string_view in, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | std::uint8_t(in[at + i]);
  return v;
}

}  // namespace

std::string header(std::string_view id, std::uint32_t length) {
  std::string h(id);
  for (int i = 0; i < 4; ++i) h.push_back(char((length >> (8 * i)) & 0xff));
  return h;
}

std::string send(std::string_view path, std::uint32_t mode) {
  std::string spec = std::string(path) + "," + std::to_string(mode);
  return header("SEND", std::uint32_t(spec.size())) + spec;
}

std::string done(std::uint32_t mtime) { return header("DONE", mtime); }

support::Result<std::optional<Status>> parseStatus(std::string_view bytes, std::size_t* used) {
  if (bytes.size() < kHeaderSize) return std::optional<Status>();
  std::string_view id = bytes.substr(0, 4);
  std::uint32_t length = get32(bytes, 4);
  if (id == "OKAY") {
    if (used) *used = kHeaderSize;
    return std::optional<Status>(Status{true, {}});
  }
  if (id != "FAIL" || length > kReasonMax) {
    return support::fail(std::string(kUnexpected), support::ErrorKind::protocol);
  }
  if (bytes.size() - kHeaderSize < length) return std::optional<Status>();
  if (used) *used = kHeaderSize + length;
  return std::optional<Status>(Status{false, std::string(bytes.substr(kHeaderSize, length))});
}

}  // namespace kestrova::adb::client::sync
