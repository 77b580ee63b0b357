// clang-format off
// windows.h (through win32.hpp) and winsock2.h must come before the headers that need them.
#include "platform/win32.hpp"
#include <winhttp.h>
// clang-format on

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/https.hpp"
#include "support/thread_group.hpp"

namespace kestrova::platform {

namespace {

constexpr wchar_t kUserAgent[] = L"kestrova-desktop-bridge";
constexpr DWORD kReadPiece = 256 * 1024;
// How much of the body may wait for the receiver before the reading side pauses.
constexpr std::size_t kQueueLimit = 1024 * 1024;
// WinHTTP's own time limits sit a little beyond the context's deadline: the context ends
// the exchange and reports it, the limits only make sure the reading side ends too.
constexpr DWORD kGraceMillis = 1000;
// Per-step limits for an exchange without a deadline.
constexpr DWORD kStepMillis = 60'000;

// Wine reports some failures under other codes than Windows does; each pair is one
// failure with one text.
std::string failureText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:
      return "the operation timed out";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "the secure connection failed: the server's certificate is not trusted, or the "
             "TLS handshake did not succeed";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "the server's certificate is not issued by a trusted authority";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "the server's certificate does not name this host";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "the server's certificate has expired or is not yet valid";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "could not connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case WSAECONNRESET:
    case WSAECONNABORTED:
      return "the connection to the server was reset";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server's reply could not be understood";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "the operation was canceled";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
    case ERROR_WINHTTP_INVALID_URL:
      return "the address is not a valid HTTPS URL";
    default:
      return win::moduleErrorText(L"winhttp.dll", code);
  }
}

// What a failure means to a caller that may try again: a connection that could not be made
// or broke is worth another try, a certificate that failed verification never is. Wine
// reports an untrusted certificate as a failure of the secure channel, which Windows uses
// for a handshake that failed outright: neither is a cut that another try would mend.
support::ErrorKind failureKind(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_CONNECTION_ERROR:
    // Wine passes some socket failures on as they are.
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAECONNREFUSED:
    case WSAENETRESET:
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
      return support::ErrorKind::connectionLost;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return support::ErrorKind::certificateRejected;
    default:
      return support::ErrorKind::other;
  }
}

support::Error failure(DWORD code) { return support::Error(failureText(code), failureKind(code)); }

struct InternetHandle {
  HINTERNET h = nullptr;
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET handle) : h(handle) {}
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() {
    if (h != nullptr) ::WinHttpCloseHandle(h);
  }
};

// The one WinHTTP session of the program: WinHTTP keeps its pool of open connections and
// its TLS session cache here.
HINTERNET internetSession() {
  static HINTERNET s = [] {
    // The system's proxy settings where this Windows knows them, WinHTTP's own otherwise.
    HINTERNET h = ::WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (h == nullptr) {
      h = ::WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                        WINHTTP_NO_PROXY_BYPASS, 0);
    }
    if (h != nullptr) {
      DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
      if (!::WinHttpSetOption(h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
        protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
        ::WinHttpSetOption(h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
      }
    }
    return h;
  }();
  return s;
}

// What the reading side hands to the caller's thread. The receiver is only ever called on
// the caller's thread, so it is never touched once the caller has returned.
struct Exchange {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<HttpsHead> head;
  std::deque<std::string> pieces;
  std::size_t queued = 0;
  bool finished = false;
  std::optional<support::Error> failure;
  bool abandoned = false;
  bool contextEnded = false;
  // The request in use, for the caller to close when it gives up: closing is how WinHTTP
  // cancels a call that blocks. Null once either side is done with it.
  HINTERNET request = nullptr;
};

// Where a request goes: the server, and the path with the query.
struct Target {
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;
};

support::Result<Target> crack(const std::wstring& url) {
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
    return support::fail(failure(::GetLastError()));
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return support::fail("the address is not a valid HTTPS URL");
  }
  Target t;
  t.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  t.port = parts.nPort;
  t.path = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
           std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (t.path.empty()) t.path = L"/";
  return t;
}

// The reading side: runs the blocking WinHTTP calls on a thread of its own, so that the
// caller can return the moment its context ends, whatever WinHTTP is waiting for. It
// holds on to the connection handle, which may outlive the caller's session.
void readExchange(std::shared_ptr<Exchange> ex, std::shared_ptr<InternetHandle> connection,
                  std::wstring target, std::wstring headerBlock, DWORD stepMillis) {
  auto failCode = [&ex](DWORD code) {
    std::lock_guard lock(ex->mu);
    ex->failure = failure(code);
    ex->cv.notify_all();
  };
  // True while the caller still wants the reply; the request handle is then still open.
  auto wanted = [&ex] {
    std::lock_guard lock(ex->mu);
    return !ex->abandoned;
  };

  HINTERNET request =
      ::WinHttpOpenRequest(connection->h, L"GET", target.c_str(), nullptr, WINHTTP_NO_REFERER,
                           WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
  if (request == nullptr) return failCode(::GetLastError());
  {
    std::lock_guard lock(ex->mu);
    if (ex->abandoned) {
      ::WinHttpCloseHandle(request);
      return;
    }
    ex->request = request;
  }
  // Whoever takes the handle out of the record closes it, exactly once.
  struct CloseRequest {
    Exchange& ex;
    ~CloseRequest() {
      HINTERNET h = nullptr;
      {
        std::lock_guard lock(ex.mu);
        h = std::exchange(ex.request, nullptr);
      }
      if (h != nullptr) ::WinHttpCloseHandle(h);
    }
  } closeRequest{*ex};

  // Redirects are ours to decide; the relay's rule sees every hop.
  DWORD disable = WINHTTP_DISABLE_REDIRECTS;
  ::WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
  int step = static_cast<int>(stepMillis);
  ::WinHttpSetTimeouts(request, step, step, step, step);
  // Without this a stalled TLS handshake can hang far beyond the other limits.
  ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &stepMillis,
                     sizeof stepMillis);
  if (!headerBlock.empty() &&
      !::WinHttpAddRequestHeaders(request, headerBlock.c_str(), static_cast<DWORD>(-1),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    return failCode(::GetLastError());
  }

  if (!wanted()) return;
  if (!::WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                            0, 0)) {
    return failCode(::GetLastError());
  }
  if (!wanted()) return;
  if (!::WinHttpReceiveResponse(request, nullptr)) return failCode(::GetLastError());

  HttpsHead head;
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return failCode(::GetLastError());
  }
  head.status = static_cast<int>(status);
  size = 0;
  ::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                             raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return failCode(::GetLastError());
  }
  raw.resize(size / sizeof(wchar_t));
  std::string block = win::narrow(raw);
  bool statusLine = true;
  for (std::size_t pos = 0; pos < block.size();) {
    std::size_t end = block.find("\r\n", pos);
    if (end == std::string::npos) end = block.size();
    std::string_view line(block.data() + pos, end - pos);
    pos = end + 2;
    if (statusLine) {
      // The reason is what follows the code; the code is WinHTTP's own number.
      statusLine = false;
      readStatusLine(line, head);
      head.status = static_cast<int>(status);
      continue;
    }
    addHeaderLine(line, head);
  }
  completeHead(head);
  {
    std::lock_guard lock(ex->mu);
    ex->head = std::move(head);
    ex->cv.notify_all();
  }

  std::string buf;
  for (;;) {
    {
      // Pause while the caller is behind: the body never piles up in memory.
      std::unique_lock lock(ex->mu);
      ex->cv.wait(lock, [&] { return ex->abandoned || ex->queued < kQueueLimit; });
      if (ex->abandoned) return;
    }
    DWORD avail = 0;
    if (!::WinHttpQueryDataAvailable(request, &avail)) return failCode(::GetLastError());
    if (avail == 0) break;
    buf.resize(std::min(avail, kReadPiece));
    DWORD got = 0;
    if (!wanted()) return;
    if (!::WinHttpReadData(request, buf.data(), static_cast<DWORD>(buf.size()), &got)) {
      return failCode(::GetLastError());
    }
    if (got == 0) break;
    buf.resize(got);
    std::lock_guard lock(ex->mu);
    ex->queued += buf.size();
    ex->pieces.push_back(std::move(buf));
    buf = std::string();
    ex->cv.notify_all();
  }
  std::lock_guard lock(ex->mu);
  ex->finished = true;
  ex->cv.notify_all();
}

// The owner of every exchange's reading side. The caller of an exchange returns the moment
// its context ends, whatever WinHTTP is blocked in, so a reading side outlives its caller
// for a moment: closing its request handle cancels the blocked call, and WinHTTP's own time
// limits end it at the latest. The program waits for them as it ends, for a bounded time,
// so that a call which ignores the close cannot hold the exit.
support::ThreadGroup& readingSides() {
  static struct Owner {
    support::ThreadGroup threads;
    ~Owner() { threads.joinWithin(std::chrono::seconds(2)); }
  } owner;
  return owner.threads;
}

// One exchange on a connection handle; the reply goes to receiver on this thread.
support::Status runExchange(const support::Context& ctx, std::shared_ptr<InternetHandle> connection,
                            std::wstring target, const support::Headers& headers,
                            HttpsReceiver& receiver) {
  std::wstring headerBlock;
  for (const auto& [name, value] : headers) {
    headerBlock += win::widen(name) + L": " + win::widen(value) + L"\r\n";
  }
  DWORD stepMillis = kStepMillis;
  if (auto deadline = ctx.deadline()) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - support::Clock::now());
    stepMillis = static_cast<DWORD>(std::clamp<long long>(left.count(), 0, 24LL * 3600 * 1000)) +
                 kGraceMillis;
  }

  auto ex = std::make_shared<Exchange>();
  try {
    readingSides().start([ex, connection = std::move(connection), target = std::move(target),
                          headerBlock = std::move(headerBlock), stepMillis]() mutable {
      readExchange(std::move(ex), std::move(connection), std::move(target), std::move(headerBlock),
                   stepMillis);
    });
  } catch (const std::system_error& e) {
    return support::fail("start HTTPS exchange: " + e.code().message());
  }
  support::OnDoneHandle onEnd = ctx.onDone([ex] {
    std::lock_guard lock(ex->mu);
    ex->contextEnded = true;
    ex->cv.notify_all();
  });
  // Tells the reading side to stop, and cancels the call it is blocked in.
  auto abandon = [&ex] {
    HINTERNET h = nullptr;
    {
      std::lock_guard lock(ex->mu);
      ex->abandoned = true;
      h = std::exchange(ex->request, nullptr);
      ex->cv.notify_all();
    }
    if (h != nullptr) ::WinHttpCloseHandle(h);
  };

  bool headDelivered = false;
  for (;;) {
    std::optional<HttpsHead> head;
    std::string piece;
    bool finished = false;
    std::optional<support::Error> failed;
    {
      std::unique_lock lock(ex->mu);
      ex->cv.wait(lock, [&] {
        return ex->contextEnded || (ex->head && !headDelivered) || !ex->pieces.empty() ||
               ex->finished || ex->failure;
      });
      if (ex->contextEnded) {
        lock.unlock();
        abandon();
        return support::fail(*ctx.err());
      }
      if (ex->head && !headDelivered) {
        head = std::move(ex->head);
      } else if (!ex->pieces.empty()) {
        piece = std::move(ex->pieces.front());
        ex->pieces.pop_front();
        ex->queued -= piece.size();
        ex->cv.notify_all();
      } else if (ex->failure) {
        failed = ex->failure;
      } else {
        finished = ex->finished;
      }
    }
    support::Result<Flow> flow = Flow::more;
    if (head) {
      headDelivered = true;
      flow = receiver.onHead(*head);
    } else if (!piece.empty()) {
      flow = receiver.onBody(piece);
    } else if (failed) {
      if (auto e = ctx.err()) return support::fail(*e);
      return support::fail(*failed);
    } else if (finished) {
      return {};
    }
    if (!flow) {
      abandon();
      return support::fail(flow.error());
    }
    if (*flow == Flow::stop) {
      abandon();
      return {};
    }
  }
}

// Keeps one connection handle for the server of its exchanges (a new one only when a
// request names another server), so the requests of a download go out on one kept-alive
// connection of the program's WinHTTP session.
class WinHttpSession : public HttpsSession {
 public:
  support::Status get(const support::Context& ctx, const std::string& url,
                      const support::Headers& headers, HttpsReceiver& receiver) override {
    if (auto e = ctx.err()) return support::fail(*e);
    auto target = crack(win::widen(url));
    if (!target) return std::unexpected(target.error());
    if (!connection_ || host_ != target->host || port_ != target->port) {
      HINTERNET s = internetSession();
      if (s == nullptr) return support::fail(failure(::GetLastError()));
      auto c = std::make_shared<InternetHandle>(
          ::WinHttpConnect(s, target->host.c_str(), target->port, 0));
      if (c->h == nullptr) return support::fail(failure(::GetLastError()));
      connection_ = std::move(c);
      host_ = target->host;
      port_ = target->port;
    }
    return runExchange(ctx, connection_, std::move(target->path), headers, receiver);
  }

 private:
  std::shared_ptr<InternetHandle> connection_;
  std::wstring host_;
  INTERNET_PORT port_ = 0;
};

class WinHttpTransport : public HttpsTransport {
 public:
  support::Status get(const support::Context& ctx, const std::string& url,
                      const support::Headers& headers, HttpsReceiver& receiver) const override {
    return WinHttpSession().get(ctx, url, headers, receiver);
  }

  std::unique_ptr<HttpsSession> session() const override {
    return std::make_unique<WinHttpSession>();
  }
};

}  // namespace

std::shared_ptr<const HttpsTransport> systemHttps() {
  static const auto transport = std::make_shared<const WinHttpTransport>();
  return transport;
}

}  // namespace kestrova::platform
