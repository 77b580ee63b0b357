#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"
#include "support/headers.hpp"
#include "support/io.hpp"

namespace kestrova::sources {

// A media type ("multipart/form-data", "form-data", ...) lower-cased, with its
// parameters under lower-cased names. Quoted values are unescaped, and RFC 2231 values
// (name*=UTF-8''..., name*0=..., name*1*=...) are decoded and win over the plain name.
struct MediaType {
  std::string type;
  std::map<std::string, std::string, std::less<>> params;

  std::optional<std::string> param(std::string_view name) const;
};

support::Result<MediaType> parseMediaType(std::string_view value);

// A file name reduced to its last path element; both "/" and "\" separate elements, as
// browsers on Windows may send a whole path. Empty stays empty.
std::string lastPathElement(std::string_view name);

// The read buffer of one form. Parts and the lines between them are read through it, so
// the whole reader never holds more than this, however large a part is.
inline constexpr std::size_t kMultipartBufferSize = 64 * 1024;
// A part's header block is small in every real form; a larger one is an attack.
inline constexpr std::size_t kMaxPartHeaderBytes = 16 * 1024;
inline constexpr std::size_t kMaxPartHeaderLines = 100;
// Boundaries are at most 70 characters by the MIME rules; this leaves room for sloppy
// senders while keeping a boundary line well inside the buffer.
inline constexpr std::size_t kMaxBoundaryLength = 4000;

class MultipartReader;

// One part of a form, read as a stream. It stays valid until the next nextPart() call.
class MultipartPart : public support::Reader {
 public:
  const support::Headers& headers() const { return headers_; }
  // The first value of a header (names compare without regard to case).
  std::optional<std::string> header(std::string_view name) const;
  // The "name" parameter of a "form-data" Content-Disposition; empty otherwise.
  const std::string& formName() const { return formName_; }
  // The file name of the Content-Disposition reduced to its last path element; empty
  // when the part carries none.
  const std::string& fileName() const { return fileName_; }

  // Reads the part's body; 0 at its end. A body cut short by the end of the request
  // fails with "unexpected EOF"; an error of the request body passes through unchanged.
  support::Result<std::size_t> read(std::span<char> buf) override;
  // Reads the rest of the part and drops it without copying it anywhere.
  support::Status discard();

 private:
  friend class MultipartReader;
  struct State;
  explicit MultipartPart(State* state) : s_(state) {}
  void reset(support::Headers headers);

  State* s_;
  support::Headers headers_;
  std::string formName_;
  std::string fileName_;
};

// A streaming reader of a multipart body (multipart/form-data or multipart/mixed). The
// preamble before the first boundary and the epilogue after the closing one are ignored;
// lines may end in CRLF or, when the first boundary line does, in a bare LF.
class MultipartReader {
 public:
  // Reads parts of body separated by boundary. body must outlive the reader.
  MultipartReader(support::Reader& body, std::string boundary);
  // Opens a reader for a request with this Content-Type. Fails when the type is not
  // multipart/form-data or multipart/mixed, or has no boundary parameter.
  static support::Result<MultipartReader> open(std::string_view contentType, support::Reader& body);

  MultipartReader(MultipartReader&&) noexcept;
  MultipartReader& operator=(MultipartReader&&) noexcept;
  ~MultipartReader();

  // The next part, or nullptr once the closing boundary has been read. What is left of
  // the previous part is read and dropped first. An end of the body before the closing
  // boundary is an error, as is a malformed boundary line or header block.
  support::Result<MultipartPart*> nextPart();

 private:
  std::unique_ptr<MultipartPart::State> s_;
};

}  // namespace kestrova::sources
