/*
 * Tests a streaming multipart form reader and its media-type helpers by turning each form into a
 * one-line transcript of parts and endings, then comparing it with expected strings. Each table
 * case runs twice. The first pass reads the whole body with 64 KiB reads. The second uses a source
 * that hands out 1 to 7 bytes at a time, with 3-byte part reads, so splitting delimiters, line
 * ends and headers across reads must not change the result. Further tests check that body read
 * errors pass through and stick, and that moving on skips an unread part. They also check that a
 * huge part streams with bounded read-ahead, which content types open a reader, how media
 * parameters parse, and how file names shrink to their last path element.
 */
#include "sources/multipart.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sources/readers.hpp"

namespace kestrova::sources {
namespace {

using testing::GeneratedBody;
using testing::TrickleReader;

// Every part as [form name|file name|body], then how the form ended.
std::string transcript(MultipartReader& form, std::size_t readSize) {
  std::string out;
  std::string buf(readSize, '\0');
  // The 200-part cap keeps a reader that never reports an end from looping forever; hitting it
  // shows up as "<too many parts>" instead of hanging the test.
  for (int parts = 0; parts < 200; ++parts) {
    auto part = form.nextPart();
    // nextPart gives one of three outcomes, told apart in this order: an error, a null part
    // marking the form's clean end, or a part to read.
    if (!part) return out + "<error: " + part.error().text() + ">";
    if (*part == nullptr) return out + "<end>";
    out += "[" + (*part)->formName() + "|" + (*part)->fileName() + "|";
    for (;;) {
      // A read error is written inside the part's brackets, and the loop then still asks for the
      // next part. That is why a truncated body shows both the part's "unexpected EOF" and the
      // form's "ended early".
      auto n = (*part)->read(buf);
      if (!n) {
        out += "<read error: " + n.error().text() + ">";
        break;
      }
      if (*n == 0) break;
      // Only the first *n bytes of buf were filled, so the append takes an explicit length rather
      // than the whole buffer.
      out.append(buf.data(), *n);
    }
    out += "]";
  }
  return out + "<too many parts>";
}

// Lets the table be written with "\n" where the body has CRLF.
std::string crlf(std::string_view text) {
  // Puts a CR before every LF, so "a\nb" becomes "a\r\nb". Text that already holds "\r\n" would
  // gain a second CR, so cases that need an exact CRLF or a bare LF join those pieces outside the
  // call.
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// boundary is given without its leading dashes, as a Content-Type parameter would carry it;
// expected is the exact transcript, ending marker included.
struct FormCase {
  const char* name;
  std::string boundary;
  std::string body;
  std::string expected;
};

std::vector<FormCase> formCases() {
  // Written with a bare LF because it is joined into text that crlf converts afterwards.
  const std::string apkHead =
      "Content-Disposition: form-data; name=\"apk\"; filename=\"game.apk\"\n";
  // In the first case, "--b0un ", "--b0undX ", "--b0und-x" and a "--b0und" after a bare LF all
  // stay in the APK part, since only CRLF followed by the full dashed boundary ends a part. The
  // CRLF just before the real delimiter is not part of the body. The table also shows how quoted
  // parameters are read: a backslash escapes only a quote or another backslash and is otherwise
  // kept. A filename* in an unrecognised charset falls back to filename, and an attachment
  // disposition gives no form name.
  return {
      {"boundary lookalikes stay in the part", "b0und",
       crlf("--b0und\nContent-Disposition: form-data; name=\"host\"\n\n192.168.1.50\n--b0und\n" +
            apkHead +
            "Content-Type: application/vnd.android.package-archive\n\n"
            "PK\x03\x04 a\n--b0un \n--b0undX \n--b0und-x and") +
           " \n--b0und\r\n" + crlf("\n--b0und--\n"),
       "[host||192.168.1.50][apk|game.apk|PK\x03\x04 a\r\n--b0un \r\n--b0undX \r\n--b0und-x "
       "and \n--b0und\r\n]<end>"},
      {"quoted, escaped and unquoted parameters", "b",
       crlf("--b\nContent-Disposition: form-data; name=\"we\\\"ird\"; "
            "filename=\"C:\\x\\game.apk\"\n\nx\n"
            "--b\nContent-Disposition: form-data; name=port\n\n5555\n"
            "--b\nContent-Disposition: form-data; name=\"apk\"; "
            "filename=\"dir\\\\sub\\\\y.apk\"\n\ny\n"
            "--b\nContent-Disposition: form-data; name=\"apk\"; filename=z.apk\n\nz\n"
            "--b--\n"),
       "[we\"ird|game.apk|x][port||5555][apk|y.apk|y][apk|z.apk|z]<end>"},
      {"filename* wins over filename", "b",
       crlf("--b\nContent-Disposition: form-data; name=\"apk\"; filename=\"fallback.apk\"; "
            "filename*=UTF-8''%E2%82%AC%20rate.apk\n\n1\n"
            "--b\nContent-Disposition: form-data; name=\"apk\"; filename=\"kept.apk\"; "
            "filename*=koi8-r''other.apk\n\n2\n--b--\n"),
       "[apk|€ rate.apk|1][apk|kept.apk|2]<end>"},
      {"names of headers, dispositions and parameters ignore case", "b",
       crlf("--b\ncontent-DISPOSITION: Form-Data; NAME=\"host\"; FileName=\"/tmp/../x/a.apk\"\n"
            "\nh\n--b--\n"),
       "[host|a.apk|h]<end>"},
      {"no form-data disposition, no headers, folded header", "b",
       crlf("--b\nContent-Disposition: attachment; name=\"host\"; filename=\"a.apk\"\n\n1\n"
            "--b\n\n2\n"
            "--b\nContent-Disposition: form-data;\n\tname=\"folded\"\n\n3\n"
            // An unquoted path is not a token, so the disposition names nothing.
            "--b\nContent-Disposition: form-data; name=apk; filename=dir/z.apk\n\n4\n--b--\n"),
       "[|a.apk|1][||2][folded||3][||4]<end>"},
      {"empty parts, with and without the line break", "b",
       crlf("--b\nContent-Disposition: form-data; name=\"e1\"\n\n--b\n"
            "Content-Disposition: form-data; name=\"e2\"\n\n\n--b--\n"),
       "[e1||][e2||]<end>"},
      {"preamble and epilogue are ignored", "b",
       crlf("This is a preamble.\n--not the boundary\n--bb\n--b\n\nbody\n--b--\n"
            "epilogue\n--b\n\nignored\n"),
       "[||body]<end>"},
      {"a preamble line longer than the buffer", "b",
       std::string(70000, 'x') + crlf("\n--b\n\nok\n--b--\n"), "[||ok]<end>"},
      {"bare LF line ends", "b",
       "--b\nContent-Disposition: form-data; name=\"host\"\n\n1.2.3.4\n--b\n"
       "Content-Disposition: form-data; name=\"apk\"; filename=\"a.apk\"\n\nPK\r\n\n--b--\n",
       "[host||1.2.3.4][apk|a.apk|PK\r\n]<end>"},
      {"blank padding after boundaries, closing one without line end", "b",
       crlf("--b \t\n\nv\n--b--"), "[||v]<end>"},
      {"missing closing boundary", "b",
       crlf("--b\nContent-Disposition: form-data; name=\"host\"\n\n1.2.3.4\n--b\n"),
       "[host||1.2.3.4]<error: multipart: the form ended early>"},
      {"body cut off inside a part", "b",
       crlf("--b\nContent-Disposition: form-data; name=apk\n\n") + "PK\x03\x04"
                                                                   "abc\r\n--",
       "[apk||PK\x03\x04"
       "abc<read error: unexpected EOF>]<error: multipart: the form ended early>"},
      {"body cut off in a header block", "b", crlf("--b\nContent-Disposition: form-"),
       "<error: multipart: the form ended early>"},
      {"empty body", "b", "", "<error: multipart: the form ended early>"},
      {"junk after a boundary", "b", crlf("--b\n\nx\n--b junk\n"),
       "[||x]<error: multipart: expected a new part, got line \"--b junk\\r\\n\">"},
      {"junk after a closing-looking boundary", "b", crlf("--b\n\n--b--x\n"),
       "[||]<error: multipart: unexpected line \"--b--x\\r\\n\">"},
      {"header line without colon", "b", crlf("--b\nNo colon here\n\n"),
       "<error: multipart: malformed MIME header line: \"No colon here\">"},
      {"header block opening with a folded line", "b", crlf("--b\n folded\n\n"),
       "<error: multipart: malformed MIME header initial line: \" folded\">"},
      {"header block too large", "b", crlf("--b\nX-Big: " + std::string(17000, 'a') + "\n\n"),
       "<error: multipart: part header block too large>"},
      {"too many header lines", "b",
       [] {
         // 101 short header lines keep the block far below the size bound that the 17000-byte case
         // trips, so only the line count can produce the expected error.
         std::string s = "--b\n";
         for (int i = 0; i < 101; ++i) s += "X-A: 1\n";
         return crlf(s + "\n");
       }(),
       "<error: multipart: too many part header lines>"},
      {"empty boundary", "", crlf("--\n\nx\n----\n"), "<error: multipart: boundary is empty>"},
  };
}

TEST(MultipartReader, ReadsWellFormedAndRefusesMalformedBodies) {
  for (const auto& c : formCases()) {
    SCOPED_TRACE(c.name);
    // The whole body is available at once here, so each 64 KiB read can take a case in one piece.
    support::StringReader whole(c.body);
    MultipartReader wholeForm(whole, c.boundary);
    EXPECT_EQ(transcript(wholeForm, 64 * 1024), c.expected);

    // Boundaries, line ends and header lines split across reads of 1..7 bytes, and the
    // parts read 3 bytes at a time.
    TrickleReader trickle(c.body);
    // A fresh reader and source are needed because the first pass consumed its own; the 3-byte
    // read size also splits part bodies across reads.
    MultipartReader trickleForm(trickle, c.boundary);
    EXPECT_EQ(transcript(trickleForm, 3), c.expected);
  }
}

// The source yields "--b", a blank line and "partial", then fails with a cutOff error rather than
// ending. The part's read and the following nextPart both report that same text instead of the
// form's own "ended early" message.
TEST(MultipartReader, PassesReadErrorsOfTheBodyThrough) {
  TrickleReader body(crlf("--b\n\npartial"), "connection reset");
  MultipartReader form(body, "b");
  EXPECT_EQ(transcript(form, 16),
            "[||partial<read error: connection reset>]"
            "<error: connection reset>");
  // The reader stays failed, and the body's error keeps its kind.
  auto again = form.nextPart();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "connection reset");
  EXPECT_TRUE(again.error().is(support::ErrorKind::cutOff));
}

// The middle part is 300 KiB and is never read, so nextPart has to drain it up to the next
// delimiter. The first part is read only partly, leaving " part" behind.
TEST(MultipartReader, MovingOnSkipsTheRestOfAPart) {
  std::string big(300 * 1024, 'z');
  TrickleReader body(crlf("--b\n\nfirst part\n--b\n\n" + big + "\n--b\n\nthird\n--b--\n"));
  MultipartReader form(body, "b");

  auto first = form.nextPart();
  ASSERT_TRUE(first && *first);
  // readUpTo with a limit of 5 stops after "first"; value_or("?") turns a read error into a plain
  // mismatch rather than a crash.
  EXPECT_EQ(support::readUpTo(**first, 5).value_or("?"), "first");

  // value_or(nullptr) makes both an error and a premature end fail this assertion, since either
  // yields a null pointer.
  ASSERT_TRUE(form.nextPart().value_or(nullptr));  // the big one, never read

  auto third = form.nextPart();
  ASSERT_TRUE(third && *third);
  EXPECT_EQ(support::readUpTo(**third, 100).value_or("?"), "third");
  auto end = form.nextPart();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, nullptr);
}

TEST(MultipartReader, StreamsALargePartThroughItsOwnBufferOnly) {
  const std::string head =
      "--XyZ\r\nContent-Disposition: form-data; name=\"apk\"; filename=\"big.apk\"\r\n\r\n";
  // 64 MiB plus 123 bytes, so the run does not end on a multiple of the 64 KiB read size.
  constexpr std::uint64_t kSize = 64ull * 1024 * 1024 + 123;
  GeneratedBody body({head, GeneratedBody::Run{kSize}, std::string("\r\n--XyZ--\r\n")});
  MultipartReader form(body, "XyZ");
  auto part = form.nextPart();
  ASSERT_TRUE(part && *part);

  std::string buf(64 * 1024, '\0');
  std::uint64_t delivered = 0;
  bool sameBytes = true;
  std::uint64_t mostAhead = 0;
  for (;;) {
    auto n = (*part)->read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    // Checks every 4093rd byte against runByte at its offset within the run. The last byte of each
    // read is checked separately below, since the stride rarely lands on it.
    for (std::size_t i = 0; i < *n; i += 4093) {
      sameBytes = sameBytes && buf[i] == GeneratedBody::runByte(delivered + i, body.pattern());
    }
    sameBytes =
        sameBytes && buf[*n - 1] == GeneratedBody::runByte(delivered + *n - 1, body.pattern());
    delivered += *n;
    // Bytes pulled from the source minus the head and what the part has delivered gives how far
    // the reader has read ahead. The largest value over the whole stream is kept.
    mostAhead = std::max(mostAhead, body.bytesRead() - head.size() - delivered);
  }
  EXPECT_EQ(delivered, kSize);
  EXPECT_TRUE(sameBytes);
  // The reader never pulls more of the body than its one buffer holds.
  EXPECT_LE(mostAhead, kMultipartBufferSize);
  EXPECT_LE(body.largestRequest(), kMultipartBufferSize);
  auto end = form.nextPart();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, nullptr);
}

// Only the form-data and mixed subtypes with a boundary parameter open. The type and parameter
// names ignore case, a quoted boundary may hold spaces and semicolons, and a trailing ";" is
// accepted. A bare "boundary" without a value does not open, nor does any other type.
TEST(MultipartReader, OpensOnlyMultipartTypesWithABoundary) {
  struct Case {
    const char* contentType;
    bool opens;
  };
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", true},
      {"Multipart/Form-Data; BOUNDARY=\"a b;c\"", true},
      {"multipart/mixed; boundary=abc;", true},
      {"multipart/form-data; charset=utf-8", false},
      {"multipart/form-data; boundary", false},
      {"multipart/related; boundary=abc", false},
      {"application/x-www-form-urlencoded", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType);
    support::StringReader body("");
    // The empty body is never read; open is judged on the content type alone.
    EXPECT_EQ(MultipartReader::open(c.contentType, body).has_value(), c.opens);
  }
}

TEST(MediaType, ParsesParameters) {
  struct Case {
    const char* value;
    std::string type;
    std::string param;
    std::string expected;  // the parameter's value, or "<error: ...>", or "<none>"
  };
  const Case cases[] = {
      {"form-data; name=\"a\\\\b\\\"c\"", "form-data", "name", "a\\b\"c"},
      {"form-data; name=\"C:\\dev\\x.apk\"", "form-data", "name", "C:\\dev\\x.apk"},
      {"Form-Data ;  Name = host ", "form-data", "name", "host"},
      {"form-data; name=\"\"", "form-data", "name", ""},
      {"form-data; title*0=\"multi \"; title*1*=%E2%82%AC; title*2=\" end\"", "form-data", "title",
       "multi € end"},
      {"form-data; title*0*=UTF-8''%41b; title*1=c", "form-data", "title", "Abc"},
      {"form-data; filename*=UTF-8''bad%zz", "form-data", "filename", "<none>"},
      {"form-data; name=a; name=a", "form-data", "name", "a"},
      {"form-data; name=a; name=b", "", "", "<error: mime: duplicate parameter name>"},
      {"form-data; name=\"unterminated", "", "", "<error: mime: invalid media parameter>"},
      {"form-data; =x", "", "", "<error: mime: invalid media parameter>"},
      {"", "", "", "<error: mime: no media type>"},
      {"text/", "", "", "<error: mime: expected token after slash>"},
      {"text/plain/x", "", "", "<error: mime: unexpected content after media subtype>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto parsed = parseMediaType(c.value);
    // On error rows the type and param fields are unused; only the error text is compared.
    if (!parsed) {
      EXPECT_EQ("<error: " + parsed.error().text() + ">", c.expected);
      continue;
    }
    EXPECT_EQ(parsed->type, c.type);
    EXPECT_EQ(parsed->param(c.param).value_or("<none>"), c.expected);
  }
}

// lastPathElement splits on both "/" and "\" and after a drive's colon, so "C:game.apk" gives
// "game.apk". A trailing separator is dropped ("dir/" gives "dir"), and "//" leaves "/".
TEST(MediaType, ReducesFileNamesToTheirLastElement) {
  const std::pair<const char*, const char*> cases[] = {
      {"game.apk", "game.apk"},
      {"C:\\x\\game.apk", "game.apk"},
      {"dir/sub/x.apk", "x.apk"},
      {"a\\b/c.apk", "c.apk"},
      {"dir.apk\\game", "game"},
      {"dir/", "dir"},
      {"C:game.apk", "game.apk"},
      {"", ""},
      {"//", "/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lastPathElement(in), out) << in;
}

}  // namespace
}  // namespace kestrova::sources
