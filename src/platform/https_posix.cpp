#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "platform/https.hpp"

namespace kestrova::platform {

namespace {

// Bigger pieces mean fewer callbacks and file writes per chunk; 512 KiB is libcurl's cap.
constexpr long kBufferSize = 256 * 1024;
// How long the transfer loop sleeps when nothing happens; a context that ends wakes it.
constexpr int kPollMillis = 1000;
constexpr long long kGraceMillis = 1000;
constexpr const char kUserAgent[] = "kestrova-desktop-bridge";

struct CurlEasy {
  CURL* h = curl_easy_init();
  ~CurlEasy() {
    if (h != nullptr) curl_easy_cleanup(h);
  }
};
struct CurlMulti {
  CURLM* h = curl_multi_init();
  ~CurlMulti() {
    if (h != nullptr) curl_multi_cleanup(h);
  }
};
struct CurlList {
  curl_slist* h = nullptr;
  ~CurlList() { curl_slist_free_all(h); }
};

// One exchange: collects the head line by line, hands it over at the blank line that ends
// a final (non-1xx) header block, then passes the body on piece by piece.
class Exchange {
 public:
  Exchange(const support::Context& ctx, HttpsReceiver& receiver) : ctx_(ctx), receiver_(receiver) {}

  static size_t headerThunk(char* data, size_t size, size_t count, void* self) {
    return static_cast<Exchange*>(self)->onHeaderLine(std::string_view(data, size * count));
  }
  static size_t writeThunk(char* data, size_t size, size_t count, void* self) {
    return static_cast<Exchange*>(self)->onBody(std::span<const char>(data, size * count));
  }
  static int progressThunk(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // Ends a transfer that is busy inside libcurl; an idle one is woken by the multi handle.
    return static_cast<Exchange*>(self)->ctx_.done() ? 1 : 0;
  }

  bool stopped() const { return stopped_; }
  const std::optional<support::Error>& receiverError() const { return receiverError_; }

 private:
  size_t onHeaderLine(std::string_view line) {
    if (headDelivered_) return line.size();  // trailers
    if (line.starts_with("HTTP/")) {
      // A new status line starts a new block (after a 1xx, for instance).
      head_ = HttpsHead{};
      readStatusLine(line, head_);
      return line.size();
    }
    if (line == "\r\n" || line == "\n") {
      if (head_.status < 200) return line.size();  // interim reply: the final one follows
      return deliverHead() ? line.size() : 0;
    }
    addHeaderLine(line, head_);
    return line.size();
  }

  bool deliverHead() {
    headDelivered_ = true;
    completeHead(head_);
    return accept(receiver_.onHead(head_));
  }

  size_t onBody(std::span<const char> bytes) {
    if (!headDelivered_ && !deliverHead()) return 0;
    if (bytes.empty()) return 0;
    return accept(receiver_.onBody(bytes)) ? bytes.size() : 0;
  }

  bool accept(const support::Result<Flow>& flow) {
    if (!flow) {
      receiverError_ = flow.error();
      return false;
    }
    if (*flow == Flow::stop) {
      stopped_ = true;
      return false;
    }
    return true;
  }

  const support::Context& ctx_;
  HttpsReceiver& receiver_;
  HttpsHead head_;
  bool headDelivered_ = false;
  bool stopped_ = false;
  std::optional<support::Error> receiverError_;
};

// What a failure means to a caller that may try again: a connection that could not be made
// or broke part way (a handshake cut off included) is worth another try, a certificate
// that failed verification never is.
support::ErrorKind failureKind(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return support::ErrorKind::connectionLost;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return support::ErrorKind::certificateRejected;
    default:
      return support::ErrorKind::other;
  }
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One easy handle in a multi handle of its own, kept for a run of exchanges. Between
// exchanges the multi handle keeps the open connection and the loaded CA store, and the
// easy handle keeps the TLS session, so a second exchange with the same server starts
// with neither a new handshake nor a new read of the system's certificate bundle.
class CurlSession : public HttpsSession {
 public:
  CurlSession() {
    if (easy_.h == nullptr || multi_.h == nullptr) return;
    CURL* h = easy_.h;
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kBufferSize);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl does not read these itself; OpenSSL-based tools let them replace the
    // default bundle file and directory, and so do we.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
      curl_easy_setopt(h, CURLOPT_CAINFO, file);
    }
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
      curl_easy_setopt(h, CURLOPT_CAPATH, dir);
    }
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::headerThunk);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::writeThunk);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Exchange::progressThunk);
  }

  support::Status get(const support::Context& ctx, const std::string& url,
                      const support::Headers& headers, HttpsReceiver& receiver) override {
    if (auto e = ctx.err()) return support::fail(*e);
    if (easy_.h == nullptr || multi_.h == nullptr) return support::fail("could not start libcurl");
    errbuf_[0] = '\0';
    Exchange exchange(ctx, receiver);

    CurlList list;
    for (const auto& [name, value] : headers) {
      list.h = curl_slist_append(list.h, (name + ": " + value).c_str());
    }
    CURL* h = easy_.h;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.h);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &exchange);
    long timeoutMillis = 0;  // none
    if (auto deadline = ctx.deadline()) {
      // A backstop only: the context ends the transfer itself when its deadline passes,
      // and a little grace lets it be the one that reports it.
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - support::Clock::now());
      long long ms = std::max<long long>(0, static_cast<long long>(left.count())) + kGraceMillis;
      timeoutMillis = static_cast<long>(ms);
    }
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMillis);

    // The handle leaves the multi handle on every path, so the next exchange can use it.
    // Taken out before its transfer ended, its connection is closed, not kept.
    struct Added {
      CURLM* multi;
      CURL* easy;
      ~Added() { curl_multi_remove_handle(multi, easy); }
    };
    if (CURLMcode mc = curl_multi_add_handle(multi_.h, h); mc != CURLM_OK) {
      return support::fail(curl_multi_strerror(mc));
    }
    CURLcode result = CURLE_OK;
    bool finished = false;
    {
      Added added{multi_.h, h};
      // Wakes the loop below the moment the context ends, instead of at the next poll.
      support::OnDoneHandle wake = ctx.onDone([m = multi_.h] { curl_multi_wakeup(m); });
      for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi_.h, &running);
        if (mc != CURLM_OK) return support::fail(curl_multi_strerror(mc));
        if (running == 0) {
          int left = 0;
          while (CURLMsg* msg = curl_multi_info_read(multi_.h, &left)) {
            if (msg->msg == CURLMSG_DONE) result = msg->data.result;
          }
          finished = true;
          break;
        }
        if (ctx.done()) break;
        mc = curl_multi_poll(multi_.h, nullptr, 0, kPollMillis, nullptr);
        if (mc != CURLM_OK) return support::fail(curl_multi_strerror(mc));
      }
    }

    if (exchange.receiverError()) return support::fail(*exchange.receiverError());
    if (finished && (result == CURLE_OK || exchange.stopped())) return {};
    if (auto e = ctx.err()) return support::fail(*e);
    if (errbuf_[0] != '\0') return support::fail(std::string(errbuf_), failureKind(result));
    return support::fail(curl_easy_strerror(result), failureKind(result));
  }

 private:
  // The multi handle goes last: the easy handle is cleaned up while it still exists.
  CurlMulti multi_;
  CurlEasy easy_;
  char errbuf_[CURL_ERROR_SIZE] = {};
};

class CurlTransport : public HttpsTransport {
 public:
  CurlTransport() { globalInit(); }

  support::Status get(const support::Context& ctx, const std::string& url,
                      const support::Headers& headers, HttpsReceiver& receiver) const override {
    return CurlSession().get(ctx, url, headers, receiver);
  }

  std::unique_ptr<HttpsSession> session() const override { return std::make_unique<CurlSession>(); }
};

}  // namespace

std::shared_ptr<const HttpsTransport> systemHttps() {
  static const auto transport = std::make_shared<const CurlTransport>();
  return transport;
}

}  // namespace kestrova::platform
