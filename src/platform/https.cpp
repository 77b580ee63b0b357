/*
 * Builds an HttpsHead from the raw status and header lines a client library hands over, and gives
 * transports a default session that keeps nothing between exchanges. readStatusLine starts a head,
 * addHeaderLine takes each following line, and completeHead runs last, once every line has
 * arrived, to fill in the reason and the declared length.
 */
#include "platform/https.hpp"

#include <charconv>

#include "support/text.hpp"

namespace kestrova::platform {

namespace {

// Accepts only a whole run of decimal digits that fits in 64 bits: "42" gives 42, while "", "42 "
// and "-1" give nothing, as does a value past the 64-bit range, which from_chars reports as an
// error.
std::optional<std::uint64_t> parseLength(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Forwards each get to the transport it was made from, so nothing carries over between exchanges.
// It holds a reference, so the transport must outlive the session.
class OneByOne : public HttpsSession {
 public:
  explicit OneByOne(const HttpsTransport& transport) : transport_(transport) {}
  support::Status get(const support::Context& ctx, const std::string& url,
                      const support::Headers& headers, HttpsReceiver& receiver) override {
    return transport_.get(ctx, url, headers, receiver);
  }

 private:
  const HttpsTransport& transport_;
};

}  // namespace

std::unique_ptr<HttpsSession> HttpsTransport::session() const {
  return std::make_unique<OneByOne>(*this);
}

std::optional<std::string> HttpsHead::header(std::string_view name) const {
  return support::headerValue(headers, name);
}

std::string_view standardReason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// The code is the text between the first and second space. "HTTP/1.1 200 OK" gives 200 and "OK",
// while "HTTP/2 200" gives 200 and leaves reason empty. A code that does not parse leaves status
// unchanged.
void readStatusLine(std::string_view line, HttpsHead& head) {
  auto sp = line.find(' ');
  std::string_view rest = line.substr(sp == std::string_view::npos ? line.size() : sp + 1);
  auto sp2 = rest.find(' ');
  std::string_view code = support::trimOWS(rest.substr(0, sp2));
  std::from_chars(code.data(), code.data() + code.size(), head.status);
  if (sp2 != std::string_view::npos)
    head.reason = std::string(support::trimOWS(rest.substr(sp2 + 1)));
}

void addHeaderLine(std::string_view line, HttpsHead& head) {
  if (line.empty()) return;
  std::string_view content = support::trimOWS(line);
  // A line starting with a space or tab joins the last header's value after one space. With no
  // header yet, it is parsed as a line of its own.
  if ((line.front() == ' ' || line.front() == '\t') && !head.headers.empty()) {
    head.headers.back().second += ' ';
    head.headers.back().second += content;
    return;
  }
  auto colon = content.find(':');
  if (colon == std::string_view::npos) return;
  head.headers.emplace_back(std::string(support::trimOWS(content.substr(0, colon))),
                            std::string(support::trimOWS(content.substr(colon + 1))));
}

void completeHead(HttpsHead& head) {
  if (head.reason.empty()) head.reason = std::string(standardReason(head.status));
  // Transfer-Encoding leaves contentLength unset even when Content-Length is present, and so does
  // a Content-Length that does not parse.
  if (head.header("Transfer-Encoding")) return;
  if (auto cl = head.header("Content-Length")) head.contentLength = parseLength(*cl);
}

}  // namespace kestrova::platform
