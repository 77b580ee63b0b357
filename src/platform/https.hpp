#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/context.hpp"
#include "support/error.hpp"
#include "support/headers.hpp"

namespace kestrova::platform {

// The status line and header block of a reply, handed over before any byte of its body.
struct HttpsHead {
  int status = 0;
  // The reason phrase as the server sent it; the standard phrase when it sent none
  // (HTTP/2 has no reason phrases at all).
  std::string reason;
  support::Headers headers;  // in arrival order, names as received
  // The declared body length; absent when the reply does not declare one (no
  // Content-Length, or a transfer coding that overrides it).
  std::optional<std::uint64_t> contentLength;

  // The first value of a header; names compare without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// Whether a receiver wants the rest of the reply. `stop` ends the transfer early without
// making it a failure (a capped excerpt has all it wants, a redirect needs no body).
enum class Flow { more, stop };

// Consumes one reply as it arrives: the head once, then the body in pieces of any size.
// An error from either call ends the transfer, and the transfer reports that error.
class HttpsReceiver {
 public:
  virtual ~HttpsReceiver() = default;
  virtual support::Result<Flow> onHead(const HttpsHead& head) = 0;
  virtual support::Result<Flow> onBody(std::span<const char> bytes) = 0;
};

// A run of exchanges, one at a time, that share what the transport can keep between
// them: the connection to the server (reused while it stays open), the TLS session and
// the trust store once loaded. A download of many pieces pays for them once. Each
// exchange is as HttpsTransport::get describes; a session is used by one thread at a time.
class HttpsSession {
 public:
  virtual ~HttpsSession() = default;
  virtual support::Status get(const support::Context& ctx, const std::string& url,
                              const support::Headers& headers, HttpsReceiver& receiver) = 0;
};

// One HTTPS exchange at a time, without following redirects: whoever sends the request
// decides about each hop. Unit tests put a fake in its place.
class HttpsTransport {
 public:
  virtual ~HttpsTransport() = default;

  // A session for a run of exchanges. This default keeps nothing: each exchange is a
  // get() of its own.
  virtual std::unique_ptr<HttpsSession> session() const;

  // Sends a GET for url with the given headers and feeds the reply to receiver. Returns
  // success once the whole reply arrived or the receiver stopped it. Otherwise the error
  // says what failed: the receiver's own error unchanged, "context canceled" or "context
  // deadline exceeded" when ctx ended the exchange (ctx's deadline bounds all of it,
  // body included), or the client library's text. Certificates are verified against the
  // system's trust store. A connection that could not be made or broke (refused, reset, cut
  // short, a handshake cut off, a name that did not resolve) fails as connectionLost, a
  // certificate that failed verification as certificateRejected.
  virtual support::Status get(const support::Context& ctx, const std::string& url,
                              const support::Headers& headers, HttpsReceiver& receiver) const = 0;
};

// The system's HTTPS client: libcurl on POSIX (SSL_CERT_FILE and SSL_CERT_DIR honoured
// as OpenSSL-based tools do, proxies from the usual environment variables), WinHTTP on
// Windows.
std::shared_ptr<const HttpsTransport> systemHttps();

// The standard reason phrase of a status code, or "" for codes without one.
std::string_view standardReason(int status);

// Building a head from the raw lines a client library hands over, the same on each system.
// The status line ("HTTP/1.1 200 OK", line end allowed): the code and the reason as sent.
void readStatusLine(std::string_view line, HttpsHead& head);
// One header line ("Name: value", line end allowed); an obsolete folded line (starting
// with a space or tab) continues the previous value. A line without a colon is passed over.
void addHeaderLine(std::string_view line, HttpsHead& head);
// Fills in what the lines leave open once all arrived: the standard reason when none was
// sent, and the declared length unless a transfer coding overrides Content-Length.
void completeHead(HttpsHead& head);

}  // namespace kestrova::platform
