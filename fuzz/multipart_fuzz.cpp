// The streaming multipart reader fed a Content-Type line and a body. The same bytes are
// read twice: once handed over whole and read in large pieces, once trickling in a few
// bytes at a time and read through tiny buffers. A streaming reader must see the same
// form either way: the same parts, headers, names, data and errors.
//
// Input: byte 0 seeds the piece sizes of the second reading; then the Content-Type value
// up to the first line feed; the rest is the body.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "sources/multipart.hpp"

using namespace kestrova;

namespace {

// Hands out the body in pieces of 1 to 16 bytes, sizes from a small generator.
class TrickleReader : public support::Reader {
 public:
  TrickleReader(std::string_view data, std::uint32_t seed) : data_(data), state_(seed | 1) {}
  support::Result<std::size_t> read(std::span<char> buf) override {
    std::size_t n = std::min({buf.size(), data_.size() - pos_, std::size_t{next() % 16 + 1}});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  std::uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
  std::uint32_t state_;
};

struct PartSeen {
  support::Headers headers;
  std::string formName;
  std::string fileName;
  std::string data;
  std::optional<std::string> error;  // how reading the part's body ended, if not cleanly
};

struct FormSeen {
  std::optional<std::string> openError;
  std::vector<PartSeen> parts;
  std::optional<std::string> error;  // how the form ended, if not at its closing boundary

  bool operator==(const FormSeen&) const = default;
};

bool operator==(const PartSeen& a, const PartSeen& b) {
  return a.headers == b.headers && a.formName == b.formName && a.fileName == b.fileName &&
         a.data == b.data && a.error == b.error;
}

constexpr std::size_t kMaxParts = 64;

FormSeen readForm(std::string_view contentType, support::Reader& body, bool tiny,
                  TrickleReader* sizes) {
  FormSeen seen;
  auto form = sources::MultipartReader::open(contentType, body);
  if (!form) {
    seen.openError = form.error().text();
    return seen;
  }
  std::vector<char> buf(tiny ? 32 : sources::kMultipartBufferSize);
  for (std::size_t i = 0;; ++i) {
    auto next = form->nextPart();
    if (!next) {
      seen.error = next.error().text();
      // A failed reader stays failed with the same error.
      auto again = form->nextPart();
      FUZZ_CHECK(!again && again.error().text() == *seen.error, *seen.error);
      break;
    }
    if (*next == nullptr) {
      auto again = form->nextPart();
      FUZZ_CHECK(again && *again == nullptr, "a finished form handed out another part");
      break;
    }
    auto& part = **next;
    FUZZ_CHECK(part.headers().size() <= sources::kMaxPartHeaderLines, "too many header lines");
    PartSeen p{part.headers(), part.formName(), part.fileName(), {}, {}};
    FUZZ_CHECK(p.fileName.find_first_of("/\\") == std::string::npos || p.fileName == "/",
               "file name keeps a path: " + p.fileName);
    // Every other part is left half read, so that nextPart() has to skip the rest.
    bool readAll = i % 2 == 0;
    for (;;) {
      std::size_t want = tiny ? sizes->next() % buf.size() + 1 : buf.size();
      auto n = part.read(std::span<char>(buf.data(), want));
      if (!n) {
        p.error = n.error().text();
        break;
      }
      FUZZ_CHECK(*n <= want, "read returned more than asked");
      if (*n == 0) break;
      p.data.append(buf.data(), *n);
      if (!readAll && p.data.size() >= 3) {
        // Stop early; the reader must drop the rest itself. Both readings stop at the
        // first 3 bytes, so what they saw is the same.
        p.data.resize(3);
        p.error = "left unread";
        break;
      }
    }
    seen.parts.push_back(std::move(p));
    if (seen.parts.size() == kMaxParts) break;
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::uint32_t seed = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto nl = rest.find('\n');
  std::string_view contentType = rest.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);

  support::StringReader whole{std::string(body)};
  FormSeen a = readForm(contentType, whole, false, nullptr);

  TrickleReader trickle(body, seed * 2654435761u);
  TrickleReader sizes(body, seed + 77);
  FormSeen b = readForm(contentType, trickle, true, &sizes);

  FUZZ_CHECK(a.openError == b.openError, "open differs");
  FUZZ_CHECK(a.parts.size() == b.parts.size(),
             "part count differs: " + std::to_string(a.parts.size()) + " vs " +
                 std::to_string(b.parts.size()));
  for (std::size_t i = 0; i < a.parts.size(); ++i) {
    FUZZ_CHECK(a.parts[i] == b.parts[i], "part " + std::to_string(i) + " differs: data \"" +
                                             a.parts[i].data + "\" vs \"" + b.parts[i].data +
                                             "\", error " + a.parts[i].error.value_or("-") +
                                             " vs " + b.parts[i].error.value_or("-"));
  }
  FUZZ_CHECK(a.error == b.error,
             "form end differs: " + a.error.value_or("-") + " vs " + b.error.value_or("-"));
  return 0;
}
