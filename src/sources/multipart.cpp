#include "sources/multipart.hpp"

#include <algorithm>
#include <boost/json/string.hpp>
#include <cstdint>
#include <cstring>

#include "support/json.hpp"
#include "support/text.hpp"

namespace kestrova::sources {

namespace {

constexpr std::string_view kTSpecials = "()<>@,;:\\\"/[]?=";
constexpr std::string_view kNotMultipart = "request Content-Type isn't multipart/form-data";
constexpr std::string_view kNoBoundary = "no multipart boundary param in Content-Type";
constexpr std::string_view kUnexpectedEOF = "unexpected EOF";
// The body ended before the form's closing boundary.
constexpr std::string_view kFormEnded = "multipart: the form ended early";

bool isTSpecial(char c) { return kTSpecials.find(c) != std::string_view::npos; }

bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trimLeft(std::string_view v) {
  while (!v.empty() && isSpace(v.front())) v.remove_prefix(1);
  return v;
}

std::string_view trim(std::string_view v) {
  v = trimLeft(v);
  while (!v.empty() && isSpace(v.back())) v.remove_suffix(1);
  return v;
}

std::string_view trimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

std::pair<std::string_view, std::string_view> consumeToken(std::string_view v) {
  std::size_t i = 0;
  while (i < v.size() && isTokenChar(v[i])) ++i;
  return {v.substr(0, i), v.substr(i)};
}

// A token or a quoted string, and what follows it; nothing when neither is there.
std::optional<std::pair<std::string, std::string_view>> consumeValue(std::string_view v) {
  if (v.empty()) return std::nullopt;
  if (v.front() != '"') {
    auto [token, rest] = consumeToken(v);
    if (token.empty()) return std::nullopt;
    return std::pair{std::string(token), rest};
  }
  std::string out;
  for (std::size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') return std::pair{std::move(out), v.substr(i + 1)};
    // Old Internet Explorer sends a full Windows path without escaping its backslashes
    // ("C:\dev\game.apk"). A backslash is an escape only before a character that needs
    // one; before anything else it is taken as the literal character it was meant to be.
    if (c == '\\' && i + 1 < v.size() && isTSpecial(v[i + 1])) {
      out += v[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out += c;
  }
  return std::nullopt;  // no closing quote
}

std::optional<std::string> percentUnescape(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') {
      out += v[i];
      continue;
    }
    if (i + 2 >= v.size() || support::hexValue(v[i + 1]) < 0 || support::hexValue(v[i + 2]) < 0) {
      return std::nullopt;
    }
    out += static_cast<char>(support::hexValue(v[i + 1]) * 16 + support::hexValue(v[i + 2]));
    i += 2;
  }
  return out;
}

// charset'language'percent-encoded-value, for the two charsets that are plain bytes here.
std::optional<std::string> decode2231(std::string_view v) {
  auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = support::asciiLower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  return percentUnescape(v.substr(q2 + 1));
}

support::Status checkMediaType(std::string_view type) {
  auto [major, rest] = consumeToken(type);
  if (major.empty()) return support::fail("mime: no media type");
  if (rest.empty()) return {};
  if (rest.front() != '/') return support::fail("mime: expected slash after first token");
  auto [minor, tail] = consumeToken(rest.substr(1));
  if (minor.empty()) return support::fail("mime: expected token after slash");
  if (!tail.empty()) return support::fail("mime: unexpected content after media subtype");
  return {};
}

// A line shown inside an error text: quoted as a JSON string, and cut so a hostile body
// cannot make the reply large.
std::string quoteLine(std::string_view line) {
  constexpr std::size_t kShown = 80;
  std::string out = support::encodeJSON(boost::json::string(line.substr(0, kShown)));
  if (line.size() > kShown) out += support::kEllipsis;
  return out;
}

std::string_view skipBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  return v;
}

}  // namespace

std::optional<std::string> MediaType::param(std::string_view name) const {
  auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return it->second;
}

support::Result<MediaType> parseMediaType(std::string_view value) {
  std::string_view base = value.substr(0, std::min(value.find(';'), value.size()));
  MediaType result;
  result.type = support::asciiLower(trim(base));
  if (auto ok = checkMediaType(result.type); !ok) return std::unexpected(ok.error());

  // RFC 2231 pieces ("name*", "name*0", "name*1*") gathered by base name, joined below.
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> pieces;
  std::string_view rest = value.substr(base.size());
  for (;;) {
    rest = trimLeft(rest);
    if (rest.empty()) break;
    std::string_view param = rest;
    bool parsed = false;
    std::string key;
    std::string val;
    if (param.front() == ';') {
      param = trimLeft(param.substr(1));
      auto [token, afterKey] = consumeToken(param);
      afterKey = trimLeft(afterKey);
      if (!token.empty() && !afterKey.empty() && afterKey.front() == '=') {
        if (auto v = consumeValue(trimLeft(afterKey.substr(1)))) {
          key = support::asciiLower(token);
          val = std::move(v->first);
          rest = v->second;
          parsed = true;
        }
      }
    }
    if (!parsed) {
      if (trim(rest) == ";") break;  // a trailing semicolon is harmless
      return support::fail("mime: invalid media parameter");
    }
    auto star = key.find('*');
    auto& into = star == std::string::npos ? result.params : pieces[key.substr(0, star)];
    if (auto it = into.find(key); it != into.end() && it->second != val) {
      return support::fail("mime: duplicate parameter name");
    }
    into[key] = std::move(val);
  }

  for (auto& [name, parts] : pieces) {
    if (auto single = parts.find(name + "*"); single != parts.end()) {
      if (auto decoded = decode2231(single->second)) result.params[name] = *decoded;
      continue;
    }
    std::string joined;
    bool any = false;
    for (int n = 0;; ++n) {
      std::string plain = name + "*" + std::to_string(n);
      if (auto it = parts.find(plain); it != parts.end()) {
        any = true;
        joined += it->second;
        continue;
      }
      auto it = parts.find(plain + "*");
      if (it == parts.end()) break;
      any = true;
      auto decoded = n == 0 ? decode2231(it->second) : percentUnescape(it->second);
      if (decoded) joined += *decoded;
    }
    if (any) result.params[name] = std::move(joined);
  }
  return result;
}

std::string lastPathElement(std::string_view name) {
  if (name.empty()) return {};
  auto isSeparator = [](char c) { return c == '/' || c == '\\'; };
  while (!name.empty() && isSeparator(name.back())) name.remove_suffix(1);
  if (name.empty()) return "/";
  auto cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) return std::string(name.substr(cut + 1));
  // A drive-relative Windows name ("C:game.apk") names the file after its drive.
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    name.remove_prefix(2);
    if (name.empty()) return "/";
  }
  return std::string(name);
}

// The reader's whole state. It lives behind a pointer so the reader can move while the
// part it handed out keeps pointing at the same place.
struct MultipartPart::State {
  State(support::Reader& body, std::string boundary)
      : body(body),
        boundary(boundary),
        dashBoundary("--" + boundary),
        dashBoundaryDash("--" + boundary + "--"),
        nlDashBoundary("\r\n--" + boundary),
        nl("\r\n") {}

  support::Reader& body;
  std::string boundary;
  std::string dashBoundary;
  std::string dashBoundaryDash;
  std::string nlDashBoundary;
  std::string nl;

  std::unique_ptr<char[]> buf{new char[kMultipartBufferSize]};
  std::size_t start = 0;  // unread bytes are buf[start, end)
  std::size_t end = 0;
  // The body is never read again once it ended or failed.
  bool eof = false;
  std::optional<support::Error> readErr;

  std::size_t partsRead = 0;
  bool finished = false;
  std::optional<support::Error> failed;

  // The current part: bytes already returned, bytes at the front of the buffer known to
  // belong to it, and how it ends once those are gone.
  bool inPart = false;
  std::uint64_t total = 0;
  std::size_t safe = 0;
  bool partEnd = false;
  std::optional<support::Error> partErr;
  MultipartPart part{this};

  std::string_view buffered() const { return {buf.get() + start, end - start}; }
  bool bodyDone() const { return eof || readErr.has_value(); }

  // One read of the body into the free end of the buffer.
  void fill() {
    if (bodyDone()) return;
    if (start > 0) {
      std::memmove(buf.get(), buf.get() + start, end - start);
      end -= start;
      start = 0;
    }
    if (end == kMultipartBufferSize) return;
    auto n = body.read(std::span<char>(buf.get() + end, kMultipartBufferSize - end));
    if (!n) {
      readErr = n.error();
    } else if (*n == 0) {
      eof = true;
    } else {
      end += *n;
    }
  }

  struct line {
    std::string_view text;  // up to and including '\n' when complete
    bool complete = false;
    bool tooLong = false;
  };

  // The next line in the buffer (not consumed). At the end of the body the rest of the
  // buffer comes back incomplete.
  line readLine(std::size_t limit) {
    std::size_t scanned = 0;
    for (;;) {
      std::string_view b = buffered();
      if (const void* nlPos = std::memchr(b.data() + scanned, '\n', b.size() - scanned)) {
        std::size_t len = static_cast<const char*>(nlPos) - b.data() + 1;
        if (len > limit) return {b, false, true};
        return {b.substr(0, len), true, false};
      }
      scanned = b.size();
      if (scanned > limit || scanned == kMultipartBufferSize) return {b, false, true};
      if (bodyDone()) return {b, false, false};
      fill();
    }
  }

  void consume(std::size_t n) { start += n; }

  std::size_t findBoundary(std::string_view b) const {
    const std::string& pat = nlDashBoundary;
    if (b.size() < pat.size()) return std::string_view::npos;
    const char* p = b.data();
    const char* last = b.data() + (b.size() - pat.size());
    while (p <= last) {
      p = static_cast<const char*>(std::memchr(p, pat[0], last - p + 1));
      if (p == nullptr) return std::string_view::npos;
      if (std::memcmp(p + 1, pat.data() + 1, pat.size() - 1) == 0) return p - b.data();
      ++p;
    }
    return std::string_view::npos;
  }

  // What follows a boundary prefix at the start of b: -1 not a boundary, 0 cannot tell
  // yet, +1 a boundary (the part ends before it).
  int matchAfterPrefix(std::string_view b, std::size_t prefix) const {
    if (b.size() == prefix) return bodyDone() ? 1 : 0;
    char c = b[prefix];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return 1;
    if (c == '-') {
      if (b.size() == prefix + 1) return bodyDone() ? -1 : 0;
      if (b[prefix + 1] == '-') return 1;
    }
    return -1;
  }

  void endPartWithReadError() {
    partErr = readErr ? *readErr
                      : support::Error(std::string(kUnexpectedEOF), support::ErrorKind::cutOff);
  }

  // Works out how much of the buffer belongs to the current part, or how the part ends.
  // Leaves safe at 0 with no end when more of the body is needed to tell.
  void scanPart() {
    std::string_view b = buffered();
    if (total == 0) {
      // A part may be empty and its boundary follow the header block at once.
      if (b.starts_with(dashBoundary)) {
        switch (matchAfterPrefix(b, dashBoundary.size())) {
          case -1:
            safe = dashBoundary.size();
            return;
          case 0:
            return;
          default:
            partEnd = true;
            return;
        }
      }
      if (std::string_view(dashBoundary).starts_with(b)) {
        if (bodyDone()) endPartWithReadError();
        return;
      }
    }
    if (auto i = findBoundary(b); i != std::string_view::npos) {
      switch (matchAfterPrefix(b.substr(i), nlDashBoundary.size())) {
        case -1:
          safe = i + nlDashBoundary.size();
          return;
        case 0:
          safe = i;
          return;
        default:
          safe = i;
          partEnd = true;
          return;
      }
    }
    if (std::string_view(nlDashBoundary).starts_with(b)) {
      if (bodyDone()) endPartWithReadError();
      return;
    }
    // Everything before a tail that could still grow into a boundary is part data. Such
    // a tail is shorter than the boundary, so only that much of the end is looked at.
    std::size_t tailFrom = b.size() - std::min(b.size(), nlDashBoundary.size() - 1);
    auto i = b.substr(tailFrom).rfind(nlDashBoundary[0]);
    if (i != std::string_view::npos &&
        std::string_view(nlDashBoundary).starts_with(b.substr(tailFrom + i))) {
      safe = tailFrom + i;
      return;
    }
    safe = b.size();
    if (bodyDone()) endPartWithReadError();
  }

  // Makes safe non-zero unless the part has ended; false at the part's end.
  bool partReady() {
    while (safe == 0 && !partEnd && !partErr) {
      scanPart();
      if (safe == 0 && !partEnd && !partErr) fill();
    }
    return safe > 0;
  }

  bool isFinalBoundary(std::string_view l) const {
    if (!l.starts_with(dashBoundaryDash)) return false;
    std::string_view rest = skipBlanks(l.substr(dashBoundaryDash.size()));
    return rest.empty() || rest == nl;
  }

  bool isBoundaryDelimiterLine(std::string_view l) {
    if (!l.starts_with(dashBoundary)) return false;
    std::string_view rest = skipBlanks(l.substr(dashBoundary.size()));
    // Some senders end lines in a bare LF. The first boundary line decides for the form.
    if (partsRead == 0 && rest == "\n") {
      nl = "\n";
      nlDashBoundary = "\n--" + boundary;
    }
    return rest == nl;
  }

  support::Result<support::Headers> readHeaders() {
    support::Headers headers;
    std::size_t used = 0;
    for (;;) {
      auto l = readLine(kMaxPartHeaderBytes - used);
      if (l.tooLong) {
        return support::fail("multipart: part header block too large",
                             support::ErrorKind::malformed);
      }
      if (!l.complete) {
        if (readErr) return support::fail(*readErr);
        return support::fail(std::string(kFormEnded), support::ErrorKind::cutOff);
      }
      used += l.text.size();
      consume(l.text.size());
      std::string_view text = l.text.substr(0, l.text.size() - 1);
      if (text.ends_with('\r')) text.remove_suffix(1);
      if (text.empty()) return headers;
      if (text.front() == ' ' || text.front() == '\t') {
        // A folded line continues the header before it.
        if (headers.empty()) {
          return support::fail("multipart: malformed MIME header initial line: " + quoteLine(text),
                               support::ErrorKind::malformed);
        }
        std::string& value = headers.back().second;
        std::string_view more = trimBlanks(text);
        if (!value.empty() && !more.empty()) value += ' ';
        value += more;
        continue;
      }
      auto colon = text.find(':');
      std::string_view name = colon == std::string_view::npos ? text : text.substr(0, colon);
      if (colon == std::string_view::npos || name.empty() ||
          !std::all_of(name.begin(), name.end(), isTokenChar)) {
        return support::fail("multipart: malformed MIME header line: " + quoteLine(text),
                             support::ErrorKind::malformed);
      }
      if (headers.size() == kMaxPartHeaderLines) {
        return support::fail("multipart: too many part header lines",
                             support::ErrorKind::malformed);
      }
      headers.emplace_back(std::string(name), std::string(trimBlanks(text.substr(colon + 1))));
    }
  }

  support::Result<MultipartPart*> failWith(support::Error e) {
    failed = e;
    return std::unexpected(std::move(e));
  }

  support::Result<MultipartPart*> next() {
    if (failed) return std::unexpected(*failed);
    if (finished) return nullptr;
    if (inPart) {
      (void)part.discard();
      inPart = false;
    }
    if (boundary.empty()) return failWith(support::Error("multipart: boundary is empty"));
    if (boundary.size() > kMaxBoundaryLength) {
      return failWith(support::Error("multipart: boundary is too long"));
    }
    bool expectNewPart = false;
    bool skippingLongLine = false;
    for (;;) {
      auto l = readLine(kMultipartBufferSize);
      if (l.tooLong) {
        // A preamble may hold lines of any length; none of them is a boundary.
        if (partsRead > 0) {
          return failWith(
              support::Error("multipart: line too long", support::ErrorKind::malformed));
        }
        consume(l.text.size());
        skippingLongLine = true;
        continue;
      }
      if (!l.complete) {
        if (eof && !skippingLongLine && isFinalBoundary(l.text)) {
          consume(l.text.size());
          finished = true;
          return nullptr;
        }
        if (readErr) return failWith(*readErr);
        return failWith(support::Error(std::string(kFormEnded), support::ErrorKind::cutOff));
      }
      consume(l.text.size());
      if (skippingLongLine) {
        skippingLongLine = false;
        continue;
      }
      if (isBoundaryDelimiterLine(l.text)) {
        ++partsRead;
        auto headers = readHeaders();
        if (!headers) return failWith(headers.error());
        total = 0;
        safe = 0;
        partEnd = false;
        partErr.reset();
        part.reset(std::move(*headers));
        inPart = true;
        return &part;
      }
      if (isFinalBoundary(l.text)) {
        finished = true;
        return nullptr;
      }
      if (expectNewPart) {
        return failWith(
            support::Error("multipart: expected a new part, got line " + quoteLine(l.text),
                           support::ErrorKind::malformed));
      }
      if (partsRead == 0) continue;  // preamble
      // The line break before the next boundary belongs to the boundary, not to the part.
      if (l.text == nl) {
        expectNewPart = true;
        continue;
      }
      return failWith(support::Error("multipart: unexpected line " + quoteLine(l.text),
                                     support::ErrorKind::malformed));
    }
  }
};

std::optional<std::string> MultipartPart::header(std::string_view name) const {
  return support::headerValue(headers_, name);
}

void MultipartPart::reset(support::Headers headers) {
  headers_ = std::move(headers);
  formName_.clear();
  fileName_.clear();
  auto disposition = header("Content-Disposition");
  if (!disposition) return;
  auto parsed = parseMediaType(*disposition);
  if (!parsed) return;  // an unreadable disposition names nothing
  if (parsed->type == "form-data") formName_ = parsed->param("name").value_or("");
  fileName_ = lastPathElement(parsed->param("filename").value_or(""));
}

support::Result<std::size_t> MultipartPart::read(std::span<char> buf) {
  if (buf.empty()) return 0;
  State& s = *s_;
  if (!s.partReady()) {
    if (s.partErr) return std::unexpected(*s.partErr);
    return 0;
  }
  std::size_t n = std::min(buf.size(), s.safe);
  std::memcpy(buf.data(), s.buf.get() + s.start, n);
  s.start += n;
  s.safe -= n;
  s.total += n;
  return n;
}

support::Status MultipartPart::discard() {
  State& s = *s_;
  while (s.partReady()) {
    s.start += s.safe;
    s.total += s.safe;
    s.safe = 0;
  }
  if (s.partErr) return std::unexpected(*s.partErr);
  return {};
}

MultipartReader::MultipartReader(support::Reader& body, std::string boundary)
    : s_(std::make_unique<MultipartPart::State>(body, std::move(boundary))) {}

MultipartReader::MultipartReader(MultipartReader&&) noexcept = default;
MultipartReader& MultipartReader::operator=(MultipartReader&&) noexcept = default;
MultipartReader::~MultipartReader() = default;

support::Result<MultipartReader> MultipartReader::open(std::string_view contentType,
                                                       support::Reader& body) {
  auto type = parseMediaType(contentType);
  if (!type || (type->type != "multipart/form-data" && type->type != "multipart/mixed")) {
    return support::fail(std::string(kNotMultipart));
  }
  auto boundary = type->param("boundary");
  if (!boundary) return support::fail(std::string(kNoBoundary));
  return MultipartReader(body, std::move(*boundary));
}

support::Result<MultipartPart*> MultipartReader::nextPart() { return s_->next(); }

}  // namespace kestrova::sources
